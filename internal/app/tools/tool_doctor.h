// `tw-cli doctor <tool>`: a read-only readiness diagnosis of one tool,
// written as the shared doctor report (app/service/doctor_report.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/service/doctor_report.h"
#include "app/tools/tool_plan.h"
#include "platform/error.h"

namespace tw {

// Runs the checks of `doctor <tool> [--json]`; `args` start with the tool word.
Error runToolDoctor(const std::vector<std::string>& args);

struct toolDoctorArgs {
  std::string Tool;
  bool JSON = false;
};
// One word, or a word and "--json"; anything else is the usage error.
Expected<toolDoctorArgs> parseToolDoctorArgs(const std::vector<std::string>& args);

// Process-wide hook: the search-path lookup of the executable check.
extern std::function<Expected<std::string>(const std::string& name)> lookPathForToolDoctor;

}  // namespace tw
