/*
 * Parses the words of a prepared WinGet download or install against a fixed table of long options
 * and rejects every other word. Each accepted option is recorded in two lists: `original`, which
 * holds every word in order, and `selection`, which holds only the options marked to join the
 * native download runs, together with their values. The pinned id, version, architecture and
 * download directory are taken from their options. After the loop, the parser demands an exact id
 * and version pin and a supported architecture, and it adds the official source when none was
 * named. A download directory is required for a download and refused for an install.
 */
#include "app/winget/winget_preparation.h"

#include <set>
#include <string_view>

#include "app/winget/winget_official_source.h"
#include "app/winget/winget_patterns.h"
#include "platform/pattern.h"
#include "platform/strings.h"

namespace tw {

namespace {

// How the parser treats one option word.
struct preparationOption {
  // Matched exactly and case-sensitively; single-dash or short forms are unsupported.
  std::string_view word;
  // When true, the next word is consumed as this option's value.
  bool takesValue;
  // When true, the word (and its value, if any) is copied into `selection` for every native
  // download run.
  bool joinsSelection;
};

constexpr preparationOption preparationOptions[] = {
    {"--id", true, true},
    {"--version", true, true},
    {"--architecture", true, true},
    {"--scope", true, true},
    {"--locale", true, true},
    {"--installer-type", true, true},
    {"--source", true, true},
    // Only the native install reads these, through the original words.
    {"--location", true, false},
    {"--override", true, false},
    {"--custom", true, false},
    {"--log", true, false},
    {"--download-directory", true, false},
    {"--exact", false, true},
    {"--accept-source-agreements", false, true},
    {"--accept-package-agreements", false, true},
    {"--disable-interactivity", false, true},
    {"--skip-dependencies", false, true},
    {"--silent", false, false},
    {"--interactive", false, false},
    {"--verbose-logs", false, false},
    {"--no-upgrade", false, false},
};

// Linear search; null means the word is an unsupported argument.
const preparationOption* findPreparationOption(std::string_view word) {
  for (const preparationOption& option : preparationOptions) {
    if (option.word == word) return &option;
  }
  return nullptr;
}

// A value is any non-empty word not starting with "--". So "-5" or "x64" is accepted, while
// "--exact" is taken as a missing value.
bool isOptionValue(const std::string& word) { return !word.empty() && !(word.size() >= 2 && hasPrefix(word, "--")); }

}  // namespace

Expected<wingetPreparationOptions> parseWingetPreparation(const std::vector<std::string>& args) {
  wingetPreparationOptions options;
  options.original = args;
  if (!args.empty()) options.action = args.front();

  // Only option words reach this set, because values are skipped by `++i`. Repeating an option
  // fails, even when both occurrences carry the same value.
  std::set<std::string> seen;
  bool exact = false;
  bool sourceGiven = false;
  // Starts at 1 so that the action word is neither checked nor deduplicated.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The duplicate check runs before the table lookup, so a repeated unknown word reports as a
    // duplicate.
    if (!seen.insert(word).second) return newError("duplicate WinGet preparation option");
    const preparationOption* option = findPreparationOption(word);
    if (!option) {
      return newError(
          "unsupported WinGet preparation argument; use explicit long-form selectors and preserve native "
          "integrity policy");
    }
    if (!option->takesValue) {
      if (word == "--exact") exact = true;
      if (option->joinsSelection) options.selection.push_back(word);
      continue;
    }
    // Fails when the option is the last word or is followed by another option.
    if (i + 1 >= args.size() || !isOptionValue(args[i + 1])) {
      return newError("missing WinGet preparation option value");
    }
    // Advances past the value so the loop never treats it as an option.
    const std::string& value = args[++i];
    if (word == "--source") {
      if (value != wingetOfficialSourceName) {
        return newError("preparation supports only the registered official winget source");
      }
      sourceGiven = true;
    }
    if (option->joinsSelection) {
      options.selection.push_back(word);
      options.selection.push_back(value);
    }
    // Only these four are stored separately; the other valued options live on only in `original`
    // and, if marked, in `selection`.
    if (word == "--id") options.id = value;
    else if (word == "--version") options.version = value;
    else if (word == "--architecture") options.architecture = value;
    else if (word == "--download-directory") options.destination = value;
  }

  // An absent id or version is empty, and both patterns need at least one character, so leaving
  // out --id, --version or --exact all fail here.
  if (!fullMatch(wingetIdentifier(), options.id) || !fullMatch(wingetVersionValue(), options.version) || !exact) {
    return newError("WinGet preparation requires --id ID --exact --version VERSION");
  }
  if (!isOneOf(options.architecture, {"x64", "x86", "arm64"})) {
    return newError("WinGet preparation requires --architecture x64, x86 or arm64");
  }
  // Appended to both lists so that the native runs and the native install both name the official
  // source.
  if (!sourceGiven) {
    for (auto* words : {&options.selection, &options.original}) {
      words->push_back("--source");
      words->push_back(std::string(wingetOfficialSourceName));
    }
  }
  // This check runs after the loop, so the directory option may appear anywhere among the words.
  if (options.action == "download" && options.destination.empty()) {
    return newError("prepared download requires an explicit --download-directory");
  }
  if (options.action == "install" && !options.destination.empty()) {
    return newError("--download-directory is only supported for prepared download");
  }
  return options;
}

}  // namespace tw
