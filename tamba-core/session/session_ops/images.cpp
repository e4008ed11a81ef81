/*
 * Rewrites a send action so that image paths travel inside its text.
 */
#include "tamba-core/session/session_ops/images.hpp"

#include "tamba-core/session/session_ops/paths.hpp"

namespace tamba::core::session_ops {

proto::v1::Send session_images_send(proto::v1::Send action, bool computer_takes_images) {
  if (computer_takes_images || action.images.empty()) return action;
  std::string paths;
  for (const auto& image : action.images) {
    if (!paths.empty()) paths += ' ';
    paths += path_word_quote(image);
  }
  // Images a.png and b.png with text "look" give "a.png b.png", a blank line, then "look".
  action.text = action.text.empty() ? paths : paths + "\n\n" + action.text;
  action.images.clear();
  return action;
}

}  // namespace tamba::core::session_ops
