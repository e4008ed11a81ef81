/*
 * Builds the errors that remote requests end with, pairing a fixed code with a text in the current
 * language, and judges a feature against a computer's advertised list. Errors that come from the
 * computer or from local I/O keep the text they were given.
 */
#include "tamba-core/session/calls/errors.hpp"

#include <algorithm>

#include "tamba-i18n/lang.hpp"

namespace tamba::core::calls {
namespace {

// The language is picked when the error is made, so an error kept across a language switch keeps
// its old text.
RemoteError make(std::string_view code, std::string_view zh, std::string_view en) {
  return {std::string(code), std::string(i18n::i18n_pick(zh, en))};
}

bool holds(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

RemoteError remote_err_not_paired() {
  return make("not_paired", "没有和这台电脑配对", "Not paired with this computer");
}

RemoteError remote_err_busy() {
  return make("busy", "同时进行的传输太多了", "Too many transfers at once");
}

RemoteError remote_err_disconnected() {
  return make("disconnected", "和电脑的连接断开了", "Lost the connection to the computer");
}

RemoteError remote_err_timeout() {
  return make("timeout", "电脑没有回应", "The computer didn't answer");
}

RemoteError remote_err_port_in_use(std::uint16_t port) {
  const std::string n = std::to_string(port);
  return make("port_in_use", "这台设备上的 " + n + " 端口用不了",
              "Port " + n + " can't be used on this device");
}

RemoteError remote_err_local_io(std::string_view text) { return {"local_io", std::string(text)}; }

RemoteError remote_err_bad_request(std::string_view text) {
  return {"bad_request", std::string(text)};
}

RemoteError remote_error_from_end(const proto::v1::Reply& reply) {
  return {reply.error_code, reply.error};
}

RemoteError remote_error_from_end(const proto::v1::StreamEnd& end) {
  return {end.error_code, end.error};
}

std::optional<RemoteError> remote_feature_check(std::span<const std::string> advertised,
                                                std::string_view feature) {
  // Tested before the markers: a list with both files and files_off passes for files.
  if (holds(advertised, feature)) return std::nullopt;
  // Tunnel looks at its own marker alone: with only files_off advertised it gets unsupported,
  // while git gets not_allowed.
  if (feature == "tunnel") {
    if (holds(advertised, "tunnel_off")) {
      return make("not_allowed", "这台电脑关闭了「允许其他设备打开网页服务」",
                  "\u201cAllow other devices to open web services\u201d is off on this computer");
    }
  } else if (holds(advertised, "files_off")) {
    return make("not_allowed", "这台电脑关闭了「允许其他设备查看文件」",
                "\u201cAllow other devices to view files\u201d is off on this computer");
  }
  return make("unsupported", "这台电脑上的 Ovrel 版本太旧，更新后才能用",
              "The computer's Ovrel is too old for this. Update it first.");
}

}  // namespace tamba::core::calls
