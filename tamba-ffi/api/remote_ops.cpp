// The remote operations that are one call and one reply: files, token
// usage, viewed sessions, conversations, ports, the app update and the
// computer's advertised features. Each fills its request message from the
// arguments (the schema writes only non-default fields), waits the method's
// deadline and converts the reply.
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/remote_frame.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi {

namespace {

namespace ops = bridge::ops;
using core::calls::RemoteError;

template <class Resp, class Req>
boost::asio::awaitable<tamba::Result<UiFsEntry, ApiError>> fs_entry_call(std::string computer,
                                                                         std::string_view method,
                                                                         Req request) {
  return remote_operation<UiFsEntry, Resp>(std::move(computer), method, std::move(request),
                                           fs_entry_to_api);
}

// ---- files ----

const bridge::BodyRegistration<ops::fs_list> fs_list{
    [](std::string computer, std::string path, std::uint32_t number1, std::uint32_t number2,
       bridge::UiFsOrder order) {
      v1::FsList req;
      req.path = std::move(path);
      req.number1 = number1;
      req.number2 = number2;
      req.order = static_cast<std::int32_t>(order);
      return remote_operation<UiFsListing, v1::FsListing>(std::move(computer), "fs.list",
                                                          std::move(req), fs_listing_to_api);
    }};

const bridge::BodyRegistration<ops::fs_stat> fs_stat{[](std::string computer, std::string path) {
  v1::FsStat req;
  req.path = std::move(path);
  return fs_entry_call<v1::FsEntry>(std::move(computer), "fs.stat", std::move(req));
}};

const bridge::BodyRegistration<ops::fs_trash> fs_trash{[](std::string computer, std::string path) {
  v1::FsTrash req;
  req.path = std::move(path);
  return fs_entry_call<v1::FsEntry>(std::move(computer), "fs.trash", std::move(req));
}};

const bridge::BodyRegistration<ops::fs_mkdir> fs_mkdir{
    [](std::string computer, std::string path, std::string name) {
      v1::FsMakeDir req;
      req.path = std::move(path);
      req.name = std::move(name);
      return fs_entry_call<v1::FsEntry>(std::move(computer), "fs.mkdir", std::move(req));
    }};

const bridge::BodyRegistration<ops::fs_move> fs_move{
    [](std::string computer, std::string from, std::string to) {
      v1::FsMove req;
      req.from = std::move(from);
      req.to = std::move(to);
      return fs_entry_call<v1::FsEntry>(std::move(computer), "fs.move", std::move(req));
    }};

const bridge::BodyRegistration<ops::fs_copy> fs_copy{
    [](std::string computer, std::string from, std::string to) {
      v1::FsCopy req;
      req.from = std::move(from);
      req.to = std::move(to);
      return fs_entry_call<v1::FsEntry>(std::move(computer), "fs.copy", std::move(req));
    }};

// A tree that does not unpack fails the operation like a reply that does
// not decode.
RemoteResult<UiFsTree> tree_or_bad_request(const v1::FsTreeListing& m) {
  auto t = fs_tree_to_api(m);
  if (!t) return core::calls::remote_err_bad_request(t.error().message);
  return std::move(t).value();
}

const bridge::BodyRegistration<ops::fs_tree> fs_tree{[](std::string computer, std::string path) {
  return remote_future<UiFsTree>(
      [](RemoteEnv env, std::string computer,
         std::string path) -> core::rt::Task<RemoteResult<UiFsTree>> {
        v1::FsTree req;
        req.path = std::move(path);
        auto task = remote_request<v1::FsTreeListing>(
            std::move(env), std::move(computer), "fs.tree", std::move(req), tree_or_bad_request);
        RemoteResult<RemoteResult<UiFsTree>> r = co_await std::move(task);
        if (!r) co_return std::move(r).error();
        co_return std::move(r).value();
      },
      std::move(computer), std::move(path));
}};

// ---- usage and viewed ----

const bridge::BodyRegistration<ops::token_usage> token_usage{
    [](std::string computer, std::uint32_t number1, std::int32_t number2) {
      v1::TokenUsageQuery req;
      req.number1 = number1;
      req.number2 = number2;
      return remote_operation<TokenUsageResult, v1::TokenUsageResult>(
          std::move(computer), "agent.usage", std::move(req), token_usage_to_api);
    }};

const bridge::BodyRegistration<ops::session_viewed> session_viewed{
    [](std::string computer, std::string session_id) {
      v1::SessionViewed req;
      req.session_id = std::move(session_id);
      return remote_future<std::int64_t>(
          [](RemoteEnv env, std::string computer, v1::SessionViewed req) {
            return remote_request<v1::SessionViewedResult>(
                std::move(env), std::move(computer), "session.viewed", std::move(req),
                [](const v1::SessionViewedResult& m) { return m.viewed_ms; });
          },
          std::move(computer), std::move(req));
    }};

// ---- conversations ----

const bridge::BodyRegistration<ops::list_conversations> list_conversations{
    [](std::string computer, std::string text1, std::string text2, std::uint32_t number) {
      v1::ListConversations req;
      req.text1 = std::move(text1);
      req.text2 = std::move(text2);
      req.number = number;
      return remote_operation<std::vector<PastConversation>, v1::ConversationList>(
          std::move(computer), "agent.conversations", std::move(req), conversations_to_api);
    }};

const bridge::BodyRegistration<ops::recent_conversations> recent_conversations{
    [](std::string computer, std::uint32_t number) {
      v1::RecentConversations req;
      req.number = number;
      return remote_operation<std::vector<PastConversation>, v1::ConversationList>(
          std::move(computer), "agent.recent", std::move(req), conversations_to_api);
    }};

const bridge::BodyRegistration<ops::search_conversations> search_conversations{
    [](std::string computer, std::string text1, std::string text2, std::uint32_t number) {
      v1::SearchConversations req;
      req.text1 = std::move(text1);
      req.text2 = std::move(text2);
      req.number = number;
      return remote_operation<SearchResults, v1::SearchResults>(
          std::move(computer), "agent.search", std::move(req), search_results_to_api);
    }};

// ---- ports, update, features ----

core::rt::Task<RemoteResult<std::vector<std::string>>> features_task(RemoteEnv env,
                                                                     std::string computer) {
  auto task = core::calls::remote_features_query(env.sink, *env.clock, std::move(computer));
  co_return co_await std::move(task);
}

const bridge::BodyRegistration<ops::list_ports> list_ports{[](std::string computer) {
  return remote_operation<std::vector<ListeningPort>, v1::PortList>(
      std::move(computer), "tcp.ports", v1::ListPorts{}, ports_to_api);
}};

const bridge::BodyRegistration<ops::update_app> update_app{[](std::string computer) {
  return remote_operation<UpdateStarted, v1::UpdateStarted>(std::move(computer), "app.update",
                                                            v1::UpdateApp{}, update_started_to_api);
}};

const bridge::BodyRegistration<ops::remote_features> remote_features{[](std::string computer) {
  return remote_future<std::vector<std::string>>(features_task, std::move(computer));
}};

}  // namespace

}  // namespace tamba::ffi
