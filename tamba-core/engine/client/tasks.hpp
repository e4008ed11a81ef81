// The ports of a running client: the connect tasks and the link tasks, each
// run as a task of its own whose outcome becomes the one ClientMsg the
// actor hears (nothing when the task has nothing to say).
#pragma once

#include <functional>

#include "tamba-core/engine/client/ports.hpp"
#include "tamba-core/service/connect/connect.hpp"

namespace tamba::core::client {

struct TaskEnv {
  rt::Executor executor;
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = &rt::system_random();
  crypto::DeviceIdentity identity;
  // The dial primitives for one computer (direct, relay, QUIC).
  std::function<connect::Paths(const ConnectJob&)> paths;
};

// Fills the task ports of `ports` (connect, upgrades, relay dial and pick
// timer, link check timer, link driver); the others stay as they are.
void task_ports_fill(ClientPorts& ports, TaskEnv env);

// The pieces, for tests.
connect::ConnectRequest connect_request(const ConnectJob& job,
                                        const crypto::DeviceIdentity& identity);
ClientMsg linked_msg(connect::Linked linked);

}  // namespace tamba::core::client
