// Helpers for the adapter tests: the explanation document of a command
// planned in process, under a fixed gateway port, in a controlled
// environment and working directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/frame/cli.h"
#include "app/tools/tool_explain.h"
#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "support/controlled_environment.h"

namespace tw::test {

// Writes each relative path of `files` below `root` (parents made).
inline void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    const std::string path = fs::joinPath(root, name);
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path))) << path;
    ASSERT_FALSE(fs::writeFile(path, text)) << path;
  }
}

// The parsed --explain --json document of one command, or the planning error.
struct Explained {
  json::Value doc;
  Error err;

  std::string text(const char* key) const {
    const json::Value* v = doc.find(key);
    return v && v->isString() ? v->asString() : "";
  }
  std::string note() const {
    const json::Value* notes = doc.find("notes");
    return notes && notes->size() == 1 ? notes->items()[0].asString() : "";
  }
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> out;
    if (const json::Value* env = doc.find("environment")) {
      for (const auto& [k, v] : env->members()) out[k] = v.asString();
    }
    return out;
  }
  std::vector<std::string> strings(const char* key) const {
    std::vector<std::string> out;
    if (const json::Value* list = doc.find(key); list && list->isArray()) {
      for (const json::Value& v : list->items()) out.push_back(v.asString());
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> replacements() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (const json::Value* list = doc.find("url_replacements"); list && list->isArray()) {
      for (const json::Value& v : list->items()) out.emplace_back(v.find("source")->asString(), v.find("target")->asString());
    }
    return out;
  }
};

// Explains `tool args` with cliOutput captured and the gateport port fixed.
inline Explained explainInProcess(const std::string& tool, const std::vector<std::string>& args,
                                  const std::string& port = "5443") {
  BufferWriter out;
  Writer* savedOutput = cliOutput;
  auto savedPort = resolveToolGatewayPort;
  cliOutput = &out;
  resolveToolGatewayPort = [port]() -> Expected<std::string> { return port; };
  Explained result;
  result.err = explainToolCommand(tool, args, true);
  cliOutput = savedOutput;
  resolveToolGatewayPort = savedPort;
  if (!result.err) {
    auto doc = json::parse(out.str());
    EXPECT_TRUE(doc.ok()) << out.str();
    if (doc) result.doc = *doc;
  }
  return result;
}

}  // namespace tw::test
