// The form of every WinGet document: a record of named values has its keys
// in ascending order, and a document is written compact on one line with
// "<", ">" and "&" escaped inside strings, followed by a line feed.
#pragma once

#include <map>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace tw {

// The members as one object, keys ascending.
json::Value wingetRecordObject(std::map<std::string, json::Value> members);

// Writes `document` on cliOutput.
Error writeWingetDocument(const json::Value& document);

}  // namespace tw
