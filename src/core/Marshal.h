#pragma once

// JSON forms of the records in BaseDefineUnit.h and DefineUnit.h.
//
//   std::u16string text = qarn::ToJsonText(record);             // compact, escaped, ASCII only
//   std::optional<T> r  = qarn::FromJsonText<T>(text);           // std::nullopt: no record (empty text,
//                                                                // not JSON, null); throws
//                                                                // qarn::EMarshallingError on failure
//
// Implemented for: TRequestObject, TResponseObject, the three request and three reply records and
// TNyxQarnDesktopSearchResultInfo. (The implementation is in Marshal.cpp / the records' field tables.)

#include "DefineUnit.h"
#include "Errors.h"

#include <optional>
#include <string>
#include <string_view>
