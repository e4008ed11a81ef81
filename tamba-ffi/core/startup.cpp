// The start-up operations and the small ones beside them: core_init and
// core_init_via_tambad store the configuration, core_events starts the
// client from it and carries its events to the user interface.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tamba-base/text.hpp"
#include "tamba-core/host/admin/admin.hpp"
#include "tamba-core/host/device_name/device_name.hpp"
#include "tamba-core/runtime/home/home.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/convert.hpp"
#include "tamba-ffi/core/startup.hpp"
#include "tamba-ffi/core/state.hpp"
#include "tamba-ffi/logfile.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {

namespace {

namespace ops = bridge::ops;
namespace client = core::client;
namespace fs = std::filesystem;

Result<void> make_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return Error("cannot create " + dir + ": " + ec.message());
  return Unit{};
}

std::string lossy(const fs::path& p) { return utf8_lossy(p.string()); }

// Replaces the stored configuration unless a client already runs.
void store_config(CoreConfig config) {
  auto& st = CoreState::get();
  std::lock_guard lk(st.mutex());
  if (st.client()) return;
  st.config().emplace(std::move(config));
}

core::rt::Task<> forward_events(core::rt::Receiver<client::ClientEvent> events,
                                std::shared_ptr<EventSinkSlot> slot) {
  for (;;) {
    std::optional<client::ClientEvent> next = co_await events.recv();
    if (!next) co_return;
    if (auto item = core_event_to_api(std::move(*next))) slot->deliver(*item);
  }
}

}  // namespace

bool test_device_from_env() {
  const char* v = std::getenv("QUORLET_TEST_DEVICE");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

Result<UiCoreInfo> core_init(CoreInitArgs a) {
  std::optional<crypto::DeviceIdentity> identity;
  if (!a.identity.empty()) {
    auto rebuilt = crypto::identity_from_bytes(a.identity);
    if (!rebuilt) return crypto::to_error(rebuilt.error());
    identity.emplace(std::move(rebuilt).value());
  } else {
    identity.emplace(crypto::identity_generate());
  }
  if (auto made = make_dir(a.dir); !made) return std::move(made).error();
  logfile_init(fs::path(a.dir));

  const auto exported = crypto::identity_export(*identity);
  UiCoreInfo info{crypto::identity_device_id(*identity),
                  crypto::key_fingerprint_short(crypto::identity_public_keys(*identity)),
                  Bytes(exported.data(), exported.data() + exported.size())};

  CoreConfig config(std::move(*identity));
  config.device_name = std::move(a.device_name);
  config.store_path = fs::path(a.dir) / "quorlet.db";
  config.mode = std::move(a.mode);
  config.os_version = std::move(a.os_version);
  config.app_version = std::move(a.app_version);
  config.test = a.test_device || test_device_from_env();
  if (a.convo_key.size() == 32) config.convo_key = std::move(a.convo_key);
  if (!a.convo_dir.empty()) config.convo_dir = std::move(a.convo_dir);
  config.device_kind = a.kind_flag ? 3 : 2;
  store_config(std::move(config));
  return info;
}

Result<UiCoreInfo> core_init_via_tambad(std::string dir, std::string bin_dir) {
  if (auto made = make_dir(dir); !made) return std::move(made).error();
  logfile_init(fs::path(dir));
  core::admin::set_bin_dir_override(bin_dir.empty() ? std::nullopt
                                                    : std::optional<std::string>(bin_dir));
  std::string device_id = core::store::read_db_setting(core::home::paths_daemon_db(), "device_id")
                              .value_or(std::string());

  CoreConfig config(crypto::identity_generate());
  config.device_name = core::device_name::default_device_name();
  config.store_path = fs::path(dir) / "workbench.db";
  config.daemon_program = core::admin::bin_dir_path("tambad");
  config.device_kind = 1;
  store_config(std::move(config));
  return UiCoreInfo{std::move(device_id), {}, {}};
}

Result<void> core_events(bridge::StreamSink sink) {
  auto& st = CoreState::get();
  std::unique_lock lk(st.mutex());
  st.sink_slot()->install(std::move(sink));
  if (st.client()) {
    st.client()->resend_state();
    return Unit{};
  }
  if (!st.config()) return Error("core_init first");
  CoreConfig config = std::move(*st.config());
  st.config().reset();

  auto [tx, rx] = core::rt::unbounded_channel<client::ClientEvent>();
  auto started = st.starter()(std::move(config), std::move(tx));
  if (!started) return std::move(started).error();
  // The forwarder ends when the actor drops its event sender.
  (void)core::rt::spawn(core_runtime_handle(), forward_events(std::move(rx), st.sink_slot()));
  st.client() = started.value();
  return Unit{};
}

std::string set_language(const std::string& value) {
  const auto parsed = i18n::i18n_parse_lang(value);
  const i18n::Lang lang = parsed ? *parsed : i18n::i18n_system_lang();
  i18n::i18n_set_lang(lang);
  core_send(client::msg::SetLanguage{});
  proto::v1::Envelope::Body body;
  proto::v1::Hello hello;
  hello.lang = std::string(i18n::lang_code(lang));
  body.set_hello(std::move(hello));
  core::admin::admin_post_request(std::move(body));
  return std::string(i18n::lang_code(lang));
}

namespace {

const bridge::BodyRegistration<ops::core_init> init_body{
    [](std::string dir, std::string device_name, bool kind_flag, std::vector<std::uint8_t> identity,
       std::string mode, std::string os_version, std::string app_version, bool test_device,
       std::vector<std::uint8_t> convo_key, std::string convo_dir) {
      return core_init(CoreInitArgs{std::move(dir), std::move(device_name), kind_flag,
                                    std::move(identity), std::move(mode), std::move(os_version),
                                    std::move(app_version), test_device, std::move(convo_key),
                                    std::move(convo_dir)});
    }};

const bridge::BodyRegistration<ops::core_init_via_tambad> via_tambad_body{
    [](std::string dir, std::string bin_dir) {
      return core_init_via_tambad(std::move(dir), std::move(bin_dir));
    }};

const bridge::BodyRegistration<ops::core_events> events_body{
    [](bridge::StreamSink sink) { return core_events(std::move(sink)); }};

const bridge::BodyRegistration<ops::set_language> language_body{
    [](std::string value) { return set_language(value); }};

const bridge::BodyRegistration<ops::log_dir> log_dir_body{
    [] { return lossy(core::home::paths_log_dir()); }};

const bridge::BodyRegistration<ops::read_log> read_log_body_reg{[] { return read_log_body(); }};

}  // namespace

}  // namespace tamba::ffi
