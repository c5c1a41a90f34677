// The user client's tables of names; see names.h.
#include "user/names.h"

namespace user {

namespace {
// Each array expands the same list macro as its enum in names.h, so every text sits at its
// enumerator's index; editing a list updates both.
const char* const kAttrTexts[] = {QOR_USER_CLIENT_ATTRS(QOR_NAME_TEXT)};
const char* const kGlobalTexts[] = {QOR_USER_GLOBALS(QOR_NAME_TEXT)};
const char* const kOperTexts[] = {QOR_USER_OPER_MEMBERS(QOR_NAME_TEXT)};
const char* const kMethodTexts[] = {QOR_USER_CLIENT_METHODS(QOR_NAME_TEXT)};
}  // namespace
// These tables back the lookups in names.h: attr, set_attr, call_method, global and oper.
const interop::Names<Attr> kAttrs(kAttrTexts);
const interop::Names<Global> kGlobals(kGlobalTexts);
const interop::Names<Oper> kOperMembers(kOperTexts);
const interop::Names<Method> kMethods(kMethodTexts);

}  // namespace user
