#pragma once
// Activity classes: what kind of activity a stretch of tracked time was, from the user's rules,
// the built-in app and site tables and the app's declared category.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/time/user_rules.hpp"

namespace pellakin::desktop::time {

// The order is fixed: it is also the order of the text forms.
enum class ActivityClass : uint8_t { work, browsing, communication, meetings, social, entertainment, other };

inline constexpr ActivityClass kActivityClasses[] = {
    ActivityClass::work,   ActivityClass::browsing,      ActivityClass::communication, ActivityClass::meetings,
    ActivityClass::social, ActivityClass::entertainment, ActivityClass::other};

// "work", "browsing", ...: exact, case-sensitive.
std::string_view activity_class_text(ActivityClass c);
std::optional<ActivityClass> parse_activity_class(std::string_view text);

// The user's site rule for the host or one of its parent domains (never a bare top-level label).
std::optional<ActivityClass> site_rule_class(const UserRules& rules, std::string_view host);

// User site rules, then user app rules, then the built-in tables (for browsers the site decides),
// then the app's declared category.
ActivityClass classify_activity(const UserRules& rules, std::string_view bundle_id, std::optional<std::string_view> host,
                                std::optional<std::string_view> path, std::optional<std::string_view> category);

// The path markers (without their "/") of a short-video feed, for the five sites that have one;
// the host must be the site's main domain.
std::optional<std::span<const std::string_view>> short_video_markers(std::string_view host);

// "YouTube", "YouTube Shorts", "Instagram Reels", "TikTok videos", or the host itself.
std::string site_label(std::string_view host, std::optional<std::string_view> path);

}  // namespace pellakin::desktop::time
