// Pairing, computers, projects and this device's settings: each client-bound
// body hands the client one command and returns at once, dropping it when no
// client runs. Parsing pairing codes and addresses, the push senders and
// log notes need no client.
#include <atomic>
#include <filesystem>
#include <utility>

#include "tamba-core/net/addrs/addrs.hpp"
#include "tamba-core/net/secure/codes.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;
namespace msg = core::client::msg;
namespace v1 = proto::v1;
using bridge::BodyRegistration;
using core::client::PairRequest;

constexpr std::string_view kTarget = "tamba_ffi::api::core";

void pair(PairRequest request) { core_send(msg::Pair{std::move(request)}); }

// Project requests are numbered by the process, from 1, whether or not a
// client runs, so an answer can always be matched to its request.
std::uint64_t project_command(std::string device_id, v1::Envelope::Body body) {
  static std::atomic<std::uint64_t> next{1};
  const std::uint64_t id = next.fetch_add(1);
  with_client([&](const ClientHandle& c) {
    v1::Envelope request;
    request.body = std::move(body);
    c.send(msg::ProjectOp{std::move(device_id), std::move(request), id});
  });
  return id;
}

template <class Fill>
std::uint64_t project_update(std::string device_id, std::string project_id, Fill fill) {
  v1::Envelope::Body body;
  auto& u = body.set_project_update({});
  u.project_id = std::move(project_id);
  fill(u);
  return project_command(std::move(device_id), std::move(body));
}

const BodyRegistration<ops::pair_qr> pair_qr{[](std::string text) {
  PairRequest r;
  r.kind = PairRequest::Kind::qr;
  r.text = std::move(text);
  pair(std::move(r));
}};
const BodyRegistration<ops::pair_code> pair_code{
    [](std::string code, std::optional<std::string> address) {
      PairRequest r;
      r.kind = PairRequest::Kind::code;
      r.text = std::move(code);
      // An empty address means none: the code goes through the service.
      if (address) r.addr = std::move(*address);
      pair(std::move(r));
    }};
const BodyRegistration<ops::pair_nearby> pair_nearby{[](std::string device_id, std::string second) {
  PairRequest r;
  r.kind = PairRequest::Kind::nearby;
  r.nearby.device_id = std::move(device_id);
  r.text = std::move(second);
  pair(std::move(r));
}};
const BodyRegistration<ops::cancel_pair> cancel_pair{[] { core_send(msg::CancelPair{}); }};

const BodyRegistration<ops::parse_pair_uri> parse_pair_uri{
    [](std::string text) -> std::optional<UiPairCode> {
      auto code = core::secure::pairing_code_parse(text);
      if (!code) return std::nullopt;
      return UiPairCode{code->device_id, code->name, crypto::key_fingerprint_short(code->keys)};
    }};

const BodyRegistration<ops::unpair> unpair{[](std::string device_id) {
  with_client([&](const ClientHandle& c) { c.unpair(std::move(device_id)); });
}};
const BodyRegistration<ops::set_peer_addrs> set_peer_addrs{
    [](std::string device_id, std::vector<std::string> addrs) {
      core_send(msg::SetPeerAddrs{std::move(device_id), std::move(addrs)});
    }};
const BodyRegistration<ops::normalize_peer_addr> normalize_peer_addr{
    [](std::string text) { return core::addrs::manual_addr_parse(text); }};
const BodyRegistration<ops::wake_computer> wake_computer{
    [](std::string device_id) { core_send(msg::WakeComputer{std::move(device_id)}); }};
const BodyRegistration<ops::set_nearby> set_nearby{[](std::vector<UiNearby> list) {
  msg::SetNearby m;
  m.list.reserve(list.size());
  for (auto& n : list)
    m.list.push_back({std::move(n.device_id), std::move(n.name), std::move(n.addrs), n.flag});
  core_send(std::move(m));
}};
const BodyRegistration<ops::set_network> set_network{
    [](bool online) { core_send(msg::SetNetwork{online}); }};
const BodyRegistration<ops::network_changed> network_changed{
    [] { core_send(msg::NetworkChanged{}); }};
const BodyRegistration<ops::recheck> recheck{[] { core_send(msg::Recheck{}); }};

const BodyRegistration<ops::add_project> add_project{
    [](std::string device_id, std::string path, std::string name) {
      v1::Envelope::Body body;
      auto& a = body.set_project_add({});
      a.device_id = device_id;
      a.path = std::move(path);
      a.name = std::move(name);
      return project_command(std::move(device_id), std::move(body));
    }};
const BodyRegistration<ops::remove_project> remove_project{
    [](std::string device_id, std::string project_id) {
      v1::Envelope::Body body;
      body.set_project_remove({}).project_id = std::move(project_id);
      return project_command(std::move(device_id), std::move(body));
    }};
const BodyRegistration<ops::rename_project> rename_project{
    [](std::string device_id, std::string project_id, std::string name) {
      return project_update(std::move(device_id), std::move(project_id), [&](auto& u) {
        u.name = std::move(name);
        u.set_name = true;
      });
    }};
const BodyRegistration<ops::reorder_projects> reorder_projects{
    [](std::string device_id, std::vector<std::string> order) {
      return project_update(std::move(device_id), {}, [&](auto& u) { u.order = std::move(order); });
    }};
const BodyRegistration<ops::reread_project_git> reread_project_git{
    [](std::string device_id, std::string project_id) {
      return project_update(std::move(device_id), std::move(project_id),
                            [](auto& u) { u.reread_git = true; });
    }};

const BodyRegistration<ops::set_server_url> set_server_url{
    [](std::string url) { core_send(msg::SetServerUrl{std::move(url)}); }};
const BodyRegistration<ops::set_server_access> set_server_access{
    [](std::string code) { core_send(msg::SetServerAccess{std::move(code)}); }};
const BodyRegistration<ops::set_device_name> set_device_name{
    [](std::string name) { core_send(msg::SetDeviceName{std::move(name)}); }};
const BodyRegistration<ops::set_push_token> set_push_token{
    [](std::string provider, std::string token) {
      core_send(msg::SetPushToken{std::move(provider), std::move(token)});
    }};
const BodyRegistration<ops::set_background_sync> set_background_sync{
    [](bool on) { core_send(msg::SetBackgroundSync{on}); }};

// The push extension runs without the core: it reads the paired computers
// straight from the store.
const BodyRegistration<ops::push_senders> push_senders{
    [](std::string dir) -> Result<std::vector<UiPushSender>> {
      auto db = core::store::store_open(std::filesystem::path(dir) / "quorlet.db");
      if (!db) return std::move(db).error();
      std::vector<UiPushSender> out;
      for (const auto& row : core::store::store_list_peers(*db)) {
        if (row.kind != 1) continue;  // only computers send pushes
        const auto& key = row.keys.ed25519;
        out.push_back(UiPushSender{row.device_id, row.name, Bytes(key.begin(), key.end())});
      }
      return out;
    }};

const BodyRegistration<ops::log_note> log_note{
    [](std::string note) { core::log::info(kTarget, note); }};

}  // namespace
}  // namespace tamba::ffi
