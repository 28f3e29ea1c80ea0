/*
 * Builds the site's pages as strings. Each builder puts together a body, escaping the plain text
 * it is given, and page() wraps it in the common frame without escaping it again.
 */
#include "Html.h"

namespace koratel::server {

namespace {

constexpr std::string_view Style = R"(<style>
body { font-family: sans-serif; max-width: 32em; margin: 2em auto; padding: 0 1em; }
label { display: block; margin: 0.8em 0 0.2em; }
input[type=text], textarea { width: 100%; box-sizing: border-box; font: inherit; }
button { margin-top: 1em; font: inherit; }
</style>
)";

// The title is plain text and is escaped here; the body is markup and goes in as it is, so its
// values must be escaped by the caller.
std::string page(std::string_view title, std::string_view body)
{
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    html += htmlEscape(title);
    html += "</title>\n";
    html += Style;
    html += "</head>\n<body>\n";
    html += body;
    html += "</body>\n</html>\n";
    return html;
}

std::string backLink()
{
    return "<p><a href=\"" + std::string(SendPath) + "\">Send another message</a></p>\n";
}

} // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b, while a given &lt; becomes &amp;lt; and is shown as typed.
std::string htmlEscape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The names sender, smsto and smstext, and TokenField, are the ones submit() reads; a name changed
// on one side only gets every form refused. The limits in the text are for the reader: the inputs
// themselves enforce no length.
std::string sendPage(std::string_view token)
{
    std::string body;
    body += "<h1>" + htmlEscape(GatewayName) + "</h1>\n";
    body += "<p>Send a text message of up to 125 characters to any 11-digit mobile number.</p>\n";
    body += "<form method=\"post\" action=\"" + std::string(SendPath) + "\" accept-charset=\"utf-8\">\n";
    body += "<input type=\"hidden\" name=\"uri\" value=\"\">\n";
    body += "<input type=\"hidden\" name=\"" + std::string(TokenField) + "\" value=\"" + htmlEscape(token) + "\">\n";
    body += "<label for=\"sender\">From (your number)</label>\n";
    body += "<input type=\"text\" id=\"sender\" name=\"sender\" inputmode=\"numeric\" autocomplete=\"tel\">\n";
    body += "<label for=\"smsto\">To</label>\n";
    body += "<input type=\"text\" id=\"smsto\" name=\"smsto\" inputmode=\"numeric\">\n";
    body += "<label for=\"smstext\">Message</label>\n";
    body += "<textarea id=\"smstext\" name=\"smstext\" rows=\"5\" cols=\"40\"></textarea>\n";
    body += "<button type=\"submit\">Send</button>\n";
    body += "</form>\n";
    return page(std::string(GatewayName) + ": Send a Free SMS", body);
}

std::string sentPage(std::string_view receiver, std::string_view reference)
{
    std::string body;
    body += "<h1>SMS Sent</h1>\n";
    body += "<p>Your message to " + htmlEscape(receiver) + " has been accepted for delivery.</p>\n";
    body += "<p>Reference: " + htmlEscape(reference) + "</p>\n";
    body += backLink();
    return page("SMS Sent", body);
}

// The reason goes in unescaped; escaping it here would show its entities as text.
std::string notSentPage(std::string_view reasonHtml)
{
    std::string body;
    body += "<h1>SMS Not Sent</h1>\n<p class=\"reason\">";
    body += reasonHtml;
    body += "</p>\n";
    body += backLink();
    return page("SMS Not Sent", body);
}

std::string notFoundPage()
{
    return page("Not Found", "<h1>Not Found</h1>\n" + backLink());
}

} // namespace koratel::server
