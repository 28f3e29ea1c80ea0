/*
 * Turns outcome texts and hand-over times into counters and renders them, with a backlog passed in
 * by the caller, as Prometheus text. The accepted and replayed totals are atomics, raised without
 * the lock. The refusal map and the histogram fields share m_mutex, which prometheusText holds
 * from the refusals to its end, so that buckets, sum and count of one scrape belong together.
 * Outcomes are recognised by their first words alone, so whoever words them must keep these
 * prefixes.
 */
#include "GatewayMetrics.h"

#include <cstdio>

namespace koratel::server {

namespace {

// Backslash, double quote and newline are the characters that the format wants escaped in a label
// value; a raw newline would split the sample line.
std::string labelValue(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// %.9g drops trailing zeros: 0.0025 stays "0.0025" and 10.0 becomes "10".
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The reason of a refusal without its details: "outbox error: disk full" counts as "outbox error".
std::string reasonOf(const std::string &refusal)
{
    // Without a delimiter the search gives npos, and substr keeps the whole text.
    std::string reason = refusal.substr(0, refusal.find_first_of(":;("));
    while (!reason.empty() && reason.back() == ' ')
        reason.pop_back();
    return reason.empty() ? "other" : reason;
}

} // namespace

// An outcome with none of the three prefixes, an empty one included, is not counted.
void GatewayMetrics::countOutcome(const std::string &outcome)
{
    static constexpr std::string_view Refused = "refused: ";
    if (outcome.starts_with("sent ")) {
        ++m_accepted;
    } else if (outcome.starts_with("replayed ")) {
        ++m_replayed;
    } else if (outcome.starts_with(Refused)) {
        const std::string reason = reasonOf(outcome.substr(Refused.size()));
        const std::lock_guard lock(m_mutex);
        // A reason already in the map keeps its own count when the map is full; a new one then
        // falls to "other", so the map holds at most 33 entries.
        if (m_refused.size() < MaxReasons || m_refused.count(reason) != 0)
            ++m_refused[reason];
        else
            ++m_refused["other"];
    }
}

void GatewayMetrics::observeHandOver(std::chrono::steady_clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    const std::lock_guard lock(m_mutex);
    // Buckets are cumulative: 0.03 s raises the 0.05 bucket and those above it, while 12 s raises
    // none and shows only in +Inf, sum and count.
    for (std::size_t i = 0; i < Buckets.size(); ++i) {
        if (seconds <= Buckets[i])
            ++m_handOverBuckets[i];
    }
    ++m_handOvers;
    m_handOverSeconds += seconds;
}

std::string GatewayMetrics::prometheusText(const Backlog &backlog) const
{
    std::string text;
    text += "# HELP koratel_messages_accepted_total Messages stored and answered \"SMS Sent\".\n"
            "# TYPE koratel_messages_accepted_total counter\n"
            "koratel_messages_accepted_total "
        + std::to_string(m_accepted.load()) + "\n";
    text += "# HELP koratel_messages_replayed_total Posts of a form already sent, answered with its first result.\n"
            "# TYPE koratel_messages_replayed_total counter\n"
            "koratel_messages_replayed_total "
        + std::to_string(m_replayed.load()) + "\n";
    text += "# HELP koratel_messages_refused_total Posts answered \"SMS Not Sent\", by reason.\n"
            "# TYPE koratel_messages_refused_total counter\n";
    const std::lock_guard lock(m_mutex);
    for (const auto &[reason, count] : m_refused)
        text += "koratel_messages_refused_total{reason=\"" + labelValue(reason) + "\"} " + std::to_string(count) + "\n";
    text += "# HELP koratel_messages_waiting Messages stored and not yet handed over.\n"
            "# TYPE koratel_messages_waiting gauge\n"
            "koratel_messages_waiting "
        + std::to_string(backlog.waiting) + "\n";
    text += "# HELP koratel_messages_in_doubt Messages whose hand-over was cut off before its outcome was recorded.\n"
            "# TYPE koratel_messages_in_doubt gauge\n"
            "koratel_messages_in_doubt "
        + std::to_string(backlog.inDoubt) + "\n";
    text += "# HELP koratel_handover_seconds From a message's acceptance to its hand-over: its commit to the "
            "outbox, or Kannel's answer.\n"
            "# TYPE koratel_handover_seconds histogram\n";
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        text += "koratel_handover_seconds_bucket{le=\"" + number(Buckets[i]) + "\"} " + std::to_string(m_handOverBuckets[i])
            + "\n";
    // The +Inf bucket has to equal the count, so both come from m_handOvers.
    text += "koratel_handover_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_handOvers) + "\n";
    text += "koratel_handover_seconds_sum " + number(m_handOverSeconds) + "\n";
    text += "koratel_handover_seconds_count " + std::to_string(m_handOvers) + "\n";
    return text;
}

} // namespace koratel::server
