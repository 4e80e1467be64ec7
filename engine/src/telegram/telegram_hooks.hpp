#pragma once
// Where the modules below the bot reach it: the vault when the token's entry goes, the agents'
// tool bridge for posts.
namespace pellakin::telegram {

void install_telegram_hooks();

}  // namespace pellakin::telegram
