// The configuration check behind `agent -t`: reads a file as the start would and names every
// setting that would keep the agent from starting, without starting, creating or writing
// anything.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace agent::config {

// The problems of a decoded record the loader accepts but the start cannot run with (or would
// run wrongly with): one line each, empty when there are none.
std::vector<std::string> CheckConfig(const GlobalConfig& cfg);

// How the agent reads settings whose form is easy to misread (the plugin directory): one line
// each, printed by `agent -t` after its verdict.
std::vector<std::string> ConfigNotes(const GlobalConfig& cfg);

// Reads and decodes `path` (a failure gives the loader's own message, the one the start would
// end with), then checks the record. Empty when the file would start the agent. `notes`, when
// given, receives ConfigNotes of a record that could be read.
std::vector<std::string> CheckConfigFile(const std::string& path,
                                         std::vector<std::string>* notes = nullptr);

}  // namespace agent::config
