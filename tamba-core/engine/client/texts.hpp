// The user-facing texts of the actor's error events, in the current language.
#pragma once

#include <string>

#include "tamba-i18n/lang.hpp"

namespace tamba::core::client {

// The picked text is copied into a string of its own, so an event already built keeps its wording
// when the language changes later.
inline std::string text_unreachable() {
  return std::string(i18n::i18n_pick("暂时无法连接这台电脑，请稍后再试。",
                                     "Can't reach the computer right now. Try again later."));
}
inline std::string text_not_paired() {
  return std::string(i18n::i18n_pick("未与这台电脑配对", "Not paired with this computer"));
}
inline std::string text_not_connected() {
  return std::string(i18n::i18n_pick("未连接到这台电脑", "Not connected to this computer"));
}
// Close to text_not_connected, but it speaks of the computer in general where that one says this
// computer.
inline std::string text_agent_not_connected() {
  return std::string(i18n::i18n_pick("没有连上电脑", "Not connected to the computer"));
}
inline std::string text_lost_connection() {
  return std::string(i18n::i18n_pick("与电脑的连接已断开", "Lost the connection to the computer"));
}

}  // namespace tamba::core::client
