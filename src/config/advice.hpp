// Plain one-line advice printed after a start-up failure, and the report of
// --check-config: what went wrong, where in which file, and what to change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace kestrane {

// After a failed Config::load: the file, line, column and kebab-case key of a
// parse or validation failure; every place searched when no file was found.
std::string config_failure_advice(const ConfigError& error, const ConfigNotes& notes);

// After server.bind did not parse as an IP socket address.
std::string bind_address_advice(std::string_view bind, const ConfigNotes& notes);

// After binding the listener failed with `reason` (the operating system's text).
std::string bind_failure_advice(std::string_view bind, std::string_view reason,
                                const ConfigNotes& notes);

// The lines --check-config prints for a file that loads: every unknown key,
// every ignored value and every carried-only setting that is set, with
// positions, then a summary.
std::string check_report(const ConfigNotes& notes, const std::vector<ConfigFinding>& findings);

// Whether --check-config fails a file that loads: something in it would be
// ignored or fall back. Carried-only settings do not fail it.
bool check_fails(const ConfigNotes& notes, const std::vector<ConfigFinding>& findings);

// " (did you mean `server.upstream-url`?)" for an unknown key close to a known
// one; empty otherwise.
std::string did_you_mean(const ConfigKey& unknown);

}  // namespace kestrane
