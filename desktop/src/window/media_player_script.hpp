#pragma once
// The main window's page script: media elements' cvmedia addresses go to the loopback media
// server, which the player can load; the page still reads back the addresses it set.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellakin::desktop {

// Run at document start in the main frame; `token` is the server's, 64 hexadecimal characters.
std::string media_player_script(uint16_t port, std::string_view token);

}  // namespace pellakin::desktop
