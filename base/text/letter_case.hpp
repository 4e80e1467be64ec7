#pragma once
// The Unicode Lowercase and Uppercase properties of one character: its general category and
// the Other_Lowercase and Other_Uppercase lists.
namespace pellakin::text {

bool is_lowercase(char32_t cp);
bool is_uppercase(char32_t cp);

}  // namespace pellakin::text
