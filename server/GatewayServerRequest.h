#pragma once

#include "GatewayServer.h"
#include "HttpExchange.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace koratel::server {

// Shared by the routing and the submission handling of GatewayServer.
inline constexpr const char *SessionCookie = "koratel_session";

struct GatewayServer::Request
{
    enum class State {
        Receiving,  // the head is in, the body (if any) arriving
        Discarding, // the body is over the cap: read and dropped
        Delivering, // with a delivery thread, the connection suspended
        Delivered,  // the delivery thread left its answer and resumed the connection
        Answered
    };

    std::string method;
    std::string path;
    std::string client;
    std::string body;
    std::size_t discarded = 0;
    // Written by the delivery thread too: Delivering -> Delivered.
    std::atomic<State> state = State::Receiving;
    int status = 0;
    std::string outcome;
    Answer answer;
};

} // namespace koratel::server
