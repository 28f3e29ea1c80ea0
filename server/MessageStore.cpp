/*
 * Turns message records and their states into text and back. The names from stateName() and
 * reportName() are both what stateOf() and reportOf() match against and what outboxJsonLine()
 * prints, so changing one affects how records already kept are read as well as the JSON.
 */
#include "MessageStore.h"

namespace koratel::server {

namespace {

// Appends to what is there, quotes included. Bytes from 0x80 up pass unchanged, so the output is
// valid UTF-8 only when the text is.
void appendJsonString(std::string &json, const std::string &text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    json += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\r': json += "\\r"; break;
        case '\n': json += "\\n"; break;
        case '\t': json += "\\t"; break;
        default:
            // The test needs the unsigned byte: where char is signed, UTF-8 bytes are negative and
            // would count as control characters.
            if (byte < 0x20 || byte == 0x7F) {
                json += "\\u00";
                json += Hex[byte >> 4];
                json += Hex[byte & 0x0F];
            } else {
                json += c;
            }
        }
    }
    json += '"';
}

} // namespace

const char *stateName(MessageState state)
{
    switch (state) {
    case MessageState::Stored: return "stored";
    case MessageState::HandingOver: return "handing over";
    case MessageState::HandedOver: return "handed over";
    case MessageState::Failed: return "failed";
    case MessageState::InDoubt: return "in doubt";
    }
    // Reached only by a value that is none of the enumerators.
    return "stored";
}

const char *reportName(DeliveryReport report)
{
    switch (report) {
    case DeliveryReport::None: return "";
    case DeliveryReport::Delivered: return "delivered";
    case DeliveryReport::Failed: return "failed";
    }
    return "";
}

// What the stores keep as text, read back; an unknown name is the first state.
MessageState stateOf(const std::string &name)
{
    // A new state must be added to this list as well, or its name reads back as Stored.
    for (const auto state : {MessageState::Stored, MessageState::HandingOver, MessageState::HandedOver,
                             MessageState::Failed, MessageState::InDoubt}) {
        if (name == stateName(state))
            return state;
    }
    return MessageState::Stored;
}

DeliveryReport reportOf(const std::string &name)
{
    // None has the empty name, and a name not known here reads as None too.
    if (name == reportName(DeliveryReport::Delivered))
        return DeliveryReport::Delivered;
    if (name == reportName(DeliveryReport::Failed))
        return DeliveryReport::Failed;
    return DeliveryReport::None;
}

std::string outboxJsonLine(const StoredMessage &stored)
{
    std::string json = "{\"id\":" + std::to_string(stored.id) + ",\"received\":";
    appendJsonString(json, stored.received);
    json += ",\"reference\":";
    appendJsonString(json, stored.reference);
    json += ",\"sender\":";
    appendJsonString(json, stored.message.sender);
    json += ",\"receiver\":";
    appendJsonString(json, stored.message.receiver);
    json += ",\"text\":";
    appendJsonString(json, stored.message.text);
    json += ",\"state\":";
    appendJsonString(json, stateName(stored.state));
    // The key is left out when there is no note, not written as an empty string.
    if (!stored.note.empty()) {
        json += ",\"note\":";
        appendJsonString(json, stored.note);
    }
    if (stored.report != DeliveryReport::None) {
        json += ",\"report\":";
        appendJsonString(json, reportName(stored.report));
    }
    json += '}';
    return json;
}

} // namespace koratel::server
