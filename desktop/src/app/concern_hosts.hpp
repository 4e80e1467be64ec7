#pragma once
// The ports the concerns declare for what they need of the application, filled from the
// application's and the account's states at start.
#include <memory>

#include "desktop/src/agents/switch_on/agents_host.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/update/update_host.hpp"
#include "desktop/src/upload/upload_host.hpp"

namespace pellakin::desktop {

struct AppState;
struct AccountState;

std::shared_ptr<AgentsHost> agents_host(std::shared_ptr<AppState> app, std::shared_ptr<AccountState> account);
std::shared_ptr<update::UpdateHost> update_host(std::shared_ptr<AppState> app);
// The windows hear of each attempt on the main thread.
std::shared_ptr<UploadHost> upload_host(Shell& shell, std::shared_ptr<AppState> app,
                                        std::shared_ptr<AccountState> account);

}  // namespace pellakin::desktop
