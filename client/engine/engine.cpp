// The request engine of both clients: the names it reads, the helpers on
// its tables, request ids, the message template and sending, one-way
// requests, and the small method bodies (registrations, the id draw, the
// connection check). The threads stand in threads.cpp, the waits and close
// in waits.cpp.
//
// All tables, the engine lock and the queues are attributes of the client,
// read afresh at each use.
#include "engine/engine.h"

#include <utility>
#include <vector>

#include "engine/engine_private.h"

namespace engine {

namespace {
const char* const kAttrTexts[] = {QOR_ENGINE_ATTRS(QOR_NAME_TEXT)};
const char* const kGlobalTexts[] = {QOR_ENGINE_GLOBALS(QOR_NAME_TEXT)};
const char* const kOperTexts[] = {QOR_ENGINE_OPER_MEMBERS(QOR_NAME_TEXT)};
const char* const kMethodTexts[] = {QOR_ENGINE_METHODS(QOR_NAME_TEXT)};
}  // namespace
const interop::Names<Attr> kAttrs(kAttrTexts);
const interop::Names<Method> kMethods(kMethodTexts);
const interop::Names<Global> kGlobals(kGlobalTexts);
const interop::Names<Oper> kOperMembers(kOperTexts);

namespace {

// the connection check waits this long for the service's echo
constexpr int kCheckSeconds = 5;
// the check names one of this many made-up tree ids (tree_id_0 to tree_id_100)
constexpr unsigned kCheckTreeIds = 101;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(kCheckTreeIds <= 256 && sizeof kLetters - 1 <= 256, "one random byte per draw");

// d[key] of a dict, without raising for a missing key or a record that is no
// dict.
bool member(PyObject* record, const char* key, Ref& out) {
    if (!PyDict_Check(record)) return false;
    Ref name = Ref::steal(interop::intern(key));
    return lookup(record, name.get(), out);
}

}  // namespace

// ===========================================================================
// Helpers of both clients

Ref oper(const Profile& profile, const Args& a, Oper m) {
    return kOperMembers.get(a.global(kGlobals[profile.oper_class]).get(), m);
}

bool lookup(PyObject* table, PyObject* key, Ref& out) {
    if (interop::DictView::fits(table)) {
        PyObject* v = interop::DictView(table).get(key);
        if (!v) return false;
        out = Ref::borrow(v);
        return true;
    }
    Ref v = interop::unless_raises(PyExc_KeyError, [&] { return interop::getitem(table, key); });
    if (!v) return false;
    out = v;
    return true;
}

void discard(PyObject* table, PyObject* key) { call_method(table, QOR_STR("pop"), {key, Py_None}); }

bool contains(PyObject* table, PyObject* key) {
    int r = PySequence_Contains(table, key);
    if (r < 0) interop::throw_error();
    return r != 0;
}

// From os.urandom: safe across threads and after fork, and untouched by an
// application's random.seed.
std::string draw(Py_ssize_t n, unsigned bound) {
    if (bound == 0 || bound > 256) interop::raise(PyExc_SystemError, "draw: bound outside 1..256");
    const unsigned accept = 256 / bound * bound;  // bytes beyond it would favour low values
    std::string out;
    out.reserve(static_cast<size_t>(n));
    Ref urandom = interop::getattr(stdlib("os"), QOR_STR("urandom"));
    while (static_cast<Py_ssize_t>(out.size()) < n) {
        Py_ssize_t missing = n - static_cast<Py_ssize_t>(out.size());
        // a quarter more, and a few, for the bytes refused above `accept`:
        // one draw is nearly always enough
        Ref count = interop::int_(missing + missing / 4 + 4);
        Ref bytes = call(urandom.get(), {count.get()});
        for (char c : interop::as_bytes(bytes.get())) {
            if (static_cast<Py_ssize_t>(out.size()) == n) break;
            unsigned b = static_cast<unsigned char>(c);
            if (b < accept) out.push_back(static_cast<char>(b % bound));
        }
    }
    return out;
}

Ref new_request_id(PyObject* self) {
    Ref length = interop::int_(kIdLength);
    return call_method(self, Method::random_string_generator, {length.get()});
}

bool later_than(double now, PyObject* deadline) {
    Ref n = interop::float_(now);
    return interop::compare(n.get(), deadline, Py_GT);
}

Ref time_out_record(PyObject* self, PyObject* request_id, bool with_count) {
    Ref code = interop::int_(kTimedOut);
    if (!with_count) return call_method(self, Method::gen_operate_result, {code.get(), request_id});
    Ref zero = interop::int_(0);
    return call_method(self, Method::gen_operate_result, {code.get(), request_id, zero.get()});
}

Ref give_up(PyObject* self, PyObject* request_id) {
    Ref record = time_out_record(self, request_id, true);
    discard(attr(self, Attr::timeout).get(), request_id);
    call_method(self, Method::push_request_id_trash, {request_id});
    return record;
}

void create_tables(PyObject* self) {
    for (Attr table : {Attr::response, Attr::callback, Attr::timeout, Attr::request_id_trash})
        set_attr(self, table, interop::dict().get());
}

Ref new_rlock() { return call(interop::getattr(stdlib("threading"), QOR_STR("RLock")).get()); }

Ref message_template(PyObject* private_channel) {
    Ref header = interop::dict();
    interop::setitem(header.get(), "SystemID", interop::str("SystemID01").get());
    interop::setitem(header.get(), "UserID", interop::str("UserID01").get());
    interop::setitem(header.get(), "OrderRef", interop::str("OrderRef01").get());
    interop::setitem(header.get(), "ZtUser", private_channel);
    Ref mb = interop::dict();
    interop::setitem(mb.get(), "A", header.get());
    interop::setitem(mb.get(), "B", interop::dict().get());
    return mb;
}

Ref request_body(PyObject* table, PyObject* operation, PyObject* request_id) {
    Ref body = interop::dict();
    interop::setitem(body.get(), kOperMembers.get(table, Oper::REQEUST_OP).get(), operation);
    interop::setitem(body.get(), kOperMembers.get(table, Oper::REQEUST_ID).get(), request_id);
    return body;
}

namespace {

// how deep a message's parts are followed to learn that they are plain
constexpr int kPlainDepth = 32;

// Made only of dict, list and tuple around texts, numbers, booleans and none,
// each of exactly that type and nested at most `depth` deep: JSON text of it
// reads the same as that of its deep copy, so no copy is needed.
bool plain(PyObject* o, int depth) {
    if (o == Py_None || o == Py_True || o == Py_False || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) ||
        PyFloat_CheckExact(o))
        return true;
    if (depth == 0) return false;
    auto all_plain = [depth](const auto& items) {
        for (PyObject* item : items)
            if (!plain(item, depth - 1)) return false;
        return true;
    };
    if (interop::DictView::fits(o)) {
        for (auto [key, value] : interop::DictView(o))
            if (!plain(key, 0) || !plain(value, depth - 1)) return false;
        return true;
    }
    if (interop::ListView::fits(o)) return all_plain(interop::ListView(o));
    if (interop::TupleView::fits(o)) return all_plain(interop::TupleView(o));
    return false;
}

// The outgoing message: the template with the header given (or its own),
// "ZtUser" replaced by the reply channel when given, and the request as "B".
// Plain parts are shared, not copied: only the dictionaries this changes are
// new. Anything else goes through the deep copy, with whatever it does.
Ref build_message(PyObject* mb, PyObject* request, PyObject* header, PyObject* res_channel) {
    if (PyDict_CheckExact(mb) && plain(mb, kPlainDepth) && plain(request, kPlainDepth) &&
        (header == Py_None || plain(header, kPlainDepth))) {
        Ref message = Ref::check(PyDict_Copy(mb));
        if (header != Py_None) interop::setitem(message.get(), "A", header);
        Ref head;
        if (res_channel == Py_None ||
            (lookup(message.get(), QOR_STR("A"), head) && PyDict_CheckExact(head.get()))) {
            if (res_channel != Py_None) {
                Ref own = Ref::check(PyDict_Copy(head.get()));
                interop::setitem(own.get(), "ZtUser", res_channel);
                interop::setitem(message.get(), "A", own.get());
            }
            interop::setitem(message.get(), "B", request);
            return message;
        }
    }
    Ref deepcopy = interop::getattr(stdlib("copy"), QOR_STR("deepcopy"));
    Ref message = call(deepcopy.get(), {mb});
    if (header != Py_None) interop::setitem(message.get(), "A", call(deepcopy.get(), {header}).get());
    if (res_channel != Py_None) interop::setitem(interop::getitem(message.get(), "A").get(), "ZtUser", res_channel);
    interop::setitem(message.get(), "B", call(deepcopy.get(), {request}).get());
    return message;
}

}  // namespace

Ref send_message(const Profile& profile, const Args& a, PyObject* request, PyObject* header, PyObject* res_channel) {
    PyObject* self = a[0];
    Ref mb = attr(self, Attr::mb);
    Ref message = build_message(mb.get(), request, header, res_channel);
    Ref method = interop::getitem(request, oper(profile, a, Oper::REQEUST_OP).get());
    Ref text = call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {message.get()});
    Ref con = attr(self, Attr::tx_con);
    return call_method(con.get(), QOR_STR("push"), {method.get(), text.get(), attr(self, Attr::server_channel).get()});
}

// ===========================================================================
// One-way requests

namespace {

// request id -> (registered at, the client's table of abandoned ids, the
// client's identity), for every client of the process (ids are drawn at
// random, so one table serves them all); leaked on purpose. Answered ids
// leave it at once, unanswered ones when they are abandoned.
PyObject* one_way_table = nullptr;

PyObject* one_way() { return interop::made_once(one_way_table, interop::dict); }

// Abandons the ids of the entries that `stale` picks: each goes into its
// client's table of abandoned ids, with the time `now`, and leaves the
// process's table. `stale(registered at, owner)` may end the scan early by
// setting `done`.
template <class F>
void abandon_where(double now, F&& stale) {
    PyObject* table = one_way();
    std::vector<std::pair<Ref, Ref>> picked;
    bool done = false;
    for (auto [id, value] : interop::DictView(table)) {
        interop::TupleView entry(value);
        if (stale(interop::as_double(entry[0]), entry[2], done))
            picked.emplace_back(Ref::borrow(id), Ref::borrow(entry[1]));
        if (done) break;
    }
    Ref since = interop::float_(now);
    for (auto& [request_id, trash] : picked) {
        interop::setitem(trash.get(), request_id.get(), since.get());
        discard(table, request_id.get());
    }
}

}  // namespace

Ref identity(PyObject* o) { return Ref::check(PyLong_FromVoidPtr(o)); }

void abandon_unanswered(double now) {
    abandon_where(now, [&](double at, PyObject*, bool& done) {
        // registered in order: the first one still young ends the scan
        done = now - at <= static_cast<double>(kNodeRequestSeconds);
        return !done;
    });
}

void abandon_one_way_of(PyObject* self) {
    Ref owner = identity(self);
    abandon_where(interop::wall_clock(),
                  [&](double, PyObject* of, bool&) { return interop::equal(of, owner.get()); });
}

bool drop_one_way(PyObject* request_id) {
    if (!contains(one_way(), request_id)) return false;
    discard(one_way(), request_id);
    return true;
}

void expect_no_answer(PyObject* self, PyObject* request_id) {
    Ref at = interop::float_(interop::wall_clock());
    Ref trash = attr(self, Attr::request_id_trash);
    Ref owner = identity(self);
    Ref entry = interop::tuple({at.get(), trash.get(), owner.get()});
    interop::setitem(one_way(), request_id, entry.get());
    // registered after close abandoned the client's own: no sweeper of its will
    if (closed(self)) abandon_one_way_of(self);
}

void forget_no_answer(PyObject* request_id) { discard(one_way(), request_id); }

void forget_every_no_answer() {
    if (one_way_table) call_method(one_way_table, QOR_STR("clear"));
}

// ===========================================================================
// Method bodies

const char kDocClose[] = "Ends the client's internal threads and closes its connection to the server centre.";
const char kDocIsZtcConnected[] =
    "Checks the connection to the server centre and that the service answers.\n\n"
    "Returns True when the main connection is up and the service echoes a check\n"
    "request within 5 seconds, else False.";
const char kDocInternal[] = "Used by the client itself; callers need not use it.";

Ref push_callback(const Args& a) {
    PyObject* self = a[0];
    interop::setitem(attr(self, Attr::callback).get(), a[1], a[2]);
    call_method(self, Method::start_async_thread);
    return interop::none();
}

Ref push_timeout(const Args& a) {
    PyObject* self = a[0];
    Ref now = interop::float_(interop::wall_clock());
    Ref deadline = Ref::check(PyNumber_Add(now.get(), a[2]));
    interop::setitem(attr(self, Attr::timeout).get(), a[1], deadline.get());
    call_method(self, Method::start_async_thread);
    return interop::none();
}

Ref push_request_id_trash(const Args& a) {
    Ref now = interop::float_(interop::wall_clock());
    interop::setitem(attr(a[0], Attr::request_id_trash).get(), a[1], now.get());
    return interop::none();
}

Ref random_string_generator(const Args& a) {
    Ref count = Ref::check(PyNumber_Index(a[1]));
    Py_ssize_t n = interop::as_ssize(count.get());
    if (n <= 0) return interop::str("");
    std::string text = draw(n, sizeof kLetters - 1);
    for (char& c : text) c = kLetters[static_cast<unsigned char>(c)];
    return interop::str(text);
}

Ref is_ztc_connected_impl(const Profile& profile, const Args& a) {
    PyObject* self = a[0];
    Ref con = attr(self, Attr::tx_con);
    if (interop::equal(call_method(con.get(), QOR_STR("is_connected")).get(), Py_False)) return interop::bool_(false);
    Ref request_id = new_request_id(self);
    Ref tree_id = interop::str("tree_id_" + std::to_string(static_cast<unsigned char>(draw(1, kCheckTreeIds)[0])));
    Ref table = a.global(kGlobals[profile.oper_class]);
    Ref body = request_body(table.get(), kOperMembers.get(table.get(), Oper::METHOD_CHECK_CONNECTED).get(),
                            request_id.get());
    interop::setitem(body.get(), "tree_id", tree_id.get());
    Ref seconds = interop::int_(kCheckSeconds);
    call_method(self, Method::push_timeout, {request_id.get(), seconds.get()});
    Ref sent = call_method(self, Method::_send_request, {body.get()});
    if (!interop::equals_int(sent.get(), 0)) {
        discard(attr(self, Attr::timeout).get(), request_id.get());  // nothing will answer it
        return interop::bool_(false);
    }
    Ref answer = call_method(self, Method::_pick_response, {request_id.get()});
    Ref reply, code, echoed;
    if (!member(answer.get(), "B", reply) || reply.get() == Py_None) return interop::bool_(false);
    if (!member(reply.get(), "code", code) || !interop::equals_int(code.get(), 0)) return interop::bool_(false);
    if (!member(reply.get(), "tree_id", echoed)) return interop::bool_(false);
    return interop::bool_(interop::equal(echoed.get(), tree_id.get()));
}

}  // namespace engine
