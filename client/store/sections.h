// Section texts and values as the interpreter sees them: the bridge between
// the store's methods and the codec. Texts in and out of the interpreter,
// values decoded and encoded exactly as the json module would, write batches
// checked and written before any list operation, and time keys compared as
// decimals. All of it needs the GIL (the native work inside releases it where
// texts are large).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "interop/interop.h"
#include "interop/values.h"
#include "store/codec.h"

namespace store {
namespace sections {

// ---------------------------------------------------------------------------
// Texts

// The UTF-8 bytes of an exact str, valid while `text` lives.
std::string_view utf8(PyObject* text);

// A stored section text scanned: its members when it is in our writer's form.
struct Scanned {
    interop::Ref text;
    store::Form form = store::Form::kOther;
    std::vector<store::Member> members;
    store::KeyFacts facts;
};
void scan(PyObject* text, Scanned& out);

// json.loads(text) / json.dumps(value): the interpreter's own reader and writer.
interop::Ref json_loads(PyObject* text);
interop::Ref json_dumps(PyObject* value);

// The value a raw span in our writer's form reads as, as json.loads makes it.
interop::Ref decode(std::string_view raw);
// The longest raw span decode reads as an int natively: every number of 18
// digits fits a long long, not every one of 19. A longer one is read by the
// interpreter, whose limit on an int's digits may refuse it.
constexpr size_t kNativeIntDigits = 18;

// Appends json.dumps(value) to out; the interpreter's writer for anything
// but exact str, int, float, bool and None. Raises what json.dumps raises.
void encode(PyObject* value, std::string& out);

// ---------------------------------------------------------------------------
// Write batches

struct Entry {
    interop::Ref key, value;
    std::string key_text;    // written, between its quotes
    std::string value_text;  // written
};
struct Section {
    interop::Ref key;         // the section key, as given
    interop::Ref members;     // the section's dict
    std::string name;         // the section key's text
    std::vector<Entry> entries;
    interop::Ref text;        // the whole section, written
};
struct Batch {
    std::vector<Section> sections;
};

// Checks a SectionedBatch (the marker already removed) against the
// frequency and writes every section. False, with nothing set, when the
// batch is not one the store can write: an unknown frequency, a section
// that is no dict, keys that are not decimal texts of the frequency's form
// (section keys of 8 digits for "high" and "low", 4 otherwise; stored keys
// that start with their section key), a value json.dumps refuses.
bool prepare(PyObject* data, PyObject* frequency, Batch& out);

// ---------------------------------------------------------------------------
// Time keys and range bounds

// The code of a frequency word: 0 "high", 1 "low", 2 "day", 3 "month",
// 4 "season", 5 "year"; -1 for anything else.
int frequency_index(PyObject* frequency);
// Section-key length of a frequency word ("high" and "low": 8, else 4).
size_t prefix_length(PyObject* frequency);

// A range bound or key compared by value. Plain decimals are compared
// exactly; any other text is read by the interpreter's float(), whose error
// a text that is no number raises.
class Bound {
public:
    Bound() = default;
    explicit Bound(PyObject* text);
    bool plain() const { return plain_; }
    std::string_view digits() const { return digits_; }
    double number() const { return number_; }

private:
    interop::Ref text_;
    std::string_view digits_;
    double number_ = 0;
    bool plain_ = false;
};

// lo <= key <= hi for a key given as a str.
bool key_in_range(PyObject* key, const Bound& lo, const Bound& hi);

// The local calendar text of whole epoch seconds: "%Y%m%d%H%M%S.%f" for a
// "high" node, "%Y%m%d.%H%M%S" for the others (datetime's own rendering
// and errors).
interop::Ref render_bound(PyObject* seconds, bool high);

}  // namespace sections
}  // namespace store
