// The plan step of the payload workflow: the built-in planner script, run by
// Windows PowerShell, reads the installed Scoop, the package's manifest and
// its dependencies and prints a scoopPlan, which is checked strictly here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/scoop/scoop_documents.h"
#include "app/scoop/scoop_workflow.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The planner script's text, compiled into the program from scoop_planner.ps1.
extern const std::string_view scoopPlannerScript;

// Writes the script to a new private temporary file, runs powershell.exe
// on it with the options' operation, target and architecture, and parses
// what it prints. Only Operation, Target and Architecture are used.
Expected<scoopPlan> runScoopMetadataAdapter(const Context& ctx, const scoopWorkflowOptions& opts);

// powershell.exe's arguments for the script at `scriptPath`.
std::vector<std::string> scoopPlannerArgs(const std::string& scriptPath, const scoopWorkflowOptions& opts);

}  // namespace tw
