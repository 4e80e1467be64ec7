#pragma once
// What assistants never touch: the product and the engine, password managers and keychains,
// system settings, terminals and script tools, editors with built-in terminals, bank and payment
// apps or pages, and fields that take a secret. Pure rules over names, titles and one element.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/computer/helper_records.hpp"

namespace pellakin::computer {

// Trimmed, lower-cased, one trailing ".app" removed, trimmed again.
std::string normalize_app_name(std::string_view name);
bool is_engine_app(std::string_view name);
// The lower-cased text contains "corvessa".
bool mentions_own_product(std::string_view text);
bool is_shell_or_settings_app(std::string_view name);
bool is_off_limits_app(std::string_view name);
// Maximal runs of letters and digits, lower-cased.
std::vector<std::string> text_words(std::string_view text);
// The first word that marks a bank, payment or crypto app or page.
std::optional<std::string> bank_word(std::string_view text);
// The refusal sentence of the first rule that fires: names (apps or bundle ids) first, then
// titles; `cleared` is a title proven to belong to an outside page.
std::optional<std::string> off_limits_reason(const std::vector<std::string>& names,
                                             const std::vector<std::string>& titles,
                                             const std::optional<std::string>& cleared);
// Typing into the element must be refused and its value never shown.
bool is_secure_field(const SnapshotNode& node);

}  // namespace pellakin::computer
