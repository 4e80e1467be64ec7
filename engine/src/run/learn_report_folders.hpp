#pragma once
// The data folders whose service wants learn reports: the connector's sync keeps the set, the
// agent run reads it to decide on a learn turn after a handed-over run.
#include <string>
#include <string_view>

namespace pellakin::run {

void set_learn_reports_wanted(std::string_view data_dir, bool wanted);
bool learn_reports_wanted(std::string_view data_dir);

}  // namespace pellakin::run
