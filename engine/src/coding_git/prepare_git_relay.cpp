#include "engine/src/coding_git/prepare_git_relay.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/core/random.hpp"
#include "base/fs/file_info.hpp"
#include "base/process/process.hpp"
#include "engine/src/coding_git/git_relay_server.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::coding_git {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view relay_folder_fault = "the engine could not prepare its relay folder.";
constexpr std::string_view relay_listener_fault = "the engine could not open its relay.";

bool prepare_relay_folder(const std::filesystem::path& relay_dir, const std::filesystem::path& check_repo,
                          const std::string& git_program) {
  std::error_code ec;
  std::filesystem::create_directories(relay_dir, ec);
  if (ec) return false;
  ::chmod(relay_dir.c_str(), 0700);
  if (std::filesystem::exists(check_repo / "HEAD", ec)) return true;
  process::Command init(git_program);
  init.args({"init", "-q", "--bare", check_repo.string()})
      .cwd("/")
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::null)
      .std_err(process::Stdio::null);
  auto done = process::run(init);
  return done && done->status.success();
}

std::optional<tcp::acceptor> open_relay_listener() {
  try {
    tcp::acceptor listener(rt::executor());
    tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(local.protocol());
    listener.set_option(tcp::acceptor::reuse_address(true));
    listener.bind(local);
    listener.listen(128);
    return listener;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

GitRelay::GitRelay(std::shared_ptr<const GitRelayConfig> config, uint16_t port, rt::StopSignalPtr stop)
    : config_(std::move(config)), port_(port), stop_(std::move(stop)) {}

GitRelay::~GitRelay() { stop_->set(); }

std::string GitRelay::repo_url() const { return fmt::format("http://127.0.0.1:{}/{}/repo", port_, config_->id); }
std::string GitRelay::deploy_url() const { return fmt::format("http://127.0.0.1:{}/{}/deploy", port_, config_->id); }

std::vector<ConfigPair> GitRelay::rewrites() const {
  return github_url_rewrites(repo_url(), fmt::format("https://{}/{}", github_host, config_->repo_slug))
      .value_or(std::vector<ConfigPair>{});
}

std::vector<ConfigPair> GitRelay::agent_env() const {
  auto env = git_config_env(rewrites());
  if (config_->deploy) env.emplace_back("PELLAKIN_DEPLOY_URL", deploy_url());
  return env;
}

std::optional<std::string> root_tool_program(std::string_view name) {
  for (std::string_view folder : {"/usr/bin/", "/bin/"}) {
    std::string path = fmt::format("{}{}", folder, name);
    if (fs::tool_file_executable(path)) return path;
  }
  return std::nullopt;
}

rt::Task<Result<std::unique_ptr<GitRelay>>> prepare_git_relay(GitRelaySetup setup) {
  auto config = std::make_shared<GitRelayConfig>();
  config->relay_dir = setup.data_dir / "git-gate";
  config->check_repo = config->relay_dir / "check.git";
  config->git_program = setup.git_program;
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto preparing = rt::run_blocking([dir = config->relay_dir, check = config->check_repo, git = setup.git_program] {
    return prepare_relay_folder(dir, check, git);
  });
  auto folder = co_await std::move(preparing);
  if (!folder || !*folder) co_return fail(std::string(relay_folder_fault));

  // A linked worktree has no .git/objects of its own: ask git where the objects are.
  std::vector<std::string> objects_query{std::string("rev-parse"), std::string("--git-path"), std::string("objects")};
  auto querying = run_git_capture(setup.workspace.string(), {}, std::move(objects_query));
  auto objects = co_await std::move(querying);
  if (!objects) co_return fail(std::string(relay_folder_fault));
  std::filesystem::path objects_path(std::string(text::trim_ascii(*objects)));
  if (objects_path.is_relative()) objects_path = setup.workspace / objects_path;
  config->workspace_objects = objects_path.lexically_normal();
  config->workspace = setup.workspace;

  auto listener = open_relay_listener();
  if (!listener) co_return fail(std::string(relay_listener_fault));
  boost::system::error_code ec;
  uint16_t port = listener->local_endpoint(ec).port();
  if (ec) co_return fail(std::string(relay_listener_fault));

  config->id = uuid_v4_simple() + uuid_v4_simple();
  config->repo_slug = setup.repo_slug;
  config->authorization = "Basic " + relay_credential(setup.token);
  config->curl_program = setup.curl_program;
  config->upstream_base = setup.upstream_base;
  config->branch = setup.branch;
  if (setup.shared_pushed_commit) config->shared_pushed_commit = setup.shared_pushed_commit;
  config->run_pushed_commit = setup.run_pushed_commit ? setup.run_pushed_commit : std::make_shared<PushedCommitCell>();
  if (auto earlier = config->shared_pushed_commit->get()) config->run_pushed_commit->set(std::move(*earlier));
  config->deploy = std::move(setup.deploy);

  auto stop = rt::StopSignal::create();
  std::shared_ptr<const GitRelayConfig> shared = config;
  rt::spawn(git_relay_server(std::move(*listener), shared, stop));
  co_return std::make_unique<GitRelay>(shared, port, stop);
}

}  // namespace pellakin::coding_git
