/*
 * Turns the command line and an optional configuration file into one GatewayConfig, and works out
 * from it the Kannel password and the paths of the outbox and the secret. parseGatewayArguments
 * gathers the command-line options, has readConfigFile apply the file's lines, then applies the
 * gathered options over them, so the command line wins. Both sources end in apply(), which checks
 * a value and stores it. A failure comes back as false or an empty optional with the error text
 * set, and the half-filled configuration is dropped.
 */
#include "GatewayConfig.h"

#include "PasswordFile.h"
#include "ProxyAddress.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace koratel::server {

// The defaults and lower limits quoted here are plain text. Nothing ties them to the values the
// code uses, so a change to one has to be made in both places.
const char *const GatewayUsage = R"(Usage: koratel-gateway [OPTION...]
       koratel-gateway --print-outbox PATH
       koratel-gateway [--outbox PATH] --resend ID

The reference SMS web gateway: serves the send page at /send-free-sms and stores each accepted
message in its outbox file, from which the kannel backend hands it on to Kannel.

  --config FILE                 read settings from FILE (lines "name = value", names as the
                                options below without "--"; '#' starts a comment)
  --address ADDR                address to listen on (default 127.0.0.1)
  --port N                      port to listen on (default 8629; 0 picks a free one)
  --backend outbox|kannel       where messages go (default outbox)
  --outbox PATH|URI             the outbox file (default $XDG_DATA_HOME/koratel/outbox.sqlite),
                                or a PostgreSQL database that several gateways share
                                (postgresql://USER@HOST:PORT/DB; no password in it); every
                                message is stored there before "SMS Sent" is answered
  --outbox-password-file FILE   with a PostgreSQL outbox: read the role's password from FILE
                                (first line); without it libpq reads PGPASSFILE (~/.pgpass)
  --trusted-proxy ADDR          a proxy in front of the gateway (a numeric address; may be given
                                several times): from it alone is the client's address taken
                                from X-Forwarded-For, the right-most hop that is no trusted proxy
  --admin-listen ADDR:PORT      serve /healthz and /metrics (Prometheus) on ADDR:PORT, apart
                                from the public port
  --kannel-url URL              Kannel's sendsms address
                                (default http://127.0.0.1:13013/cgi-bin/sendsms)
  --kannel-username NAME        the sendsms user
  --kannel-password-file FILE   read the sendsms password from FILE (first line)
  --kannel-password-env VAR     read the sendsms password from the environment variable VAR
                                (the variable is cleared once read)
  --kannel-timeout SECONDS      longest wait for Kannel's answer (default 15); a message whose
                                request reached Kannel unanswered is left in doubt: never sent
                                again on its own (see --resend)
  --kannel-connections N        delivery threads, each on a kept-alive connection to Kannel
                                (default 16; Kannel answers a request that asks for a delivery
                                report in about 40 ms, so this bounds the messages a second)
  --kannel-report-url URL       where Kannel sends delivery reports: this gateway's
                                /kannel-report as Kannel reaches it (default: the listening
                                address and port); none: ask for no reports
  --secret-file FILE            the secret that signs session cookies and forms: its first line,
                                at least 32 characters (default gateway-secret; a relative FILE
                                lies in the outbox's folder).
                                Created, mode 0600, with a random secret when it does not exist;
                                gateways that share it and the outbox accept each other's forms
  --rate-limit N                messages per client address and per browser session a minute
                                (default 5; 0 for no limit)
  --max-request-bytes N         largest request body accepted (default 16384, at least 512)
  --max-connections N           connections open at once (default 1000)
  --max-connections-per-address N
                                connections open at once from one client address (default 64)
  --connection-memory-bytes N   memory for the headers and buffers of one connection; a request
                                whose headers do not fit is refused (default 32768, at least 4096)
  --idle-timeout SECONDS        closes a connection that sends nothing for this long (default 10)
  --head-timeout SECONDS        closes a connection whose request head (its line and headers) is
                                not whole this long after it began, however steadily it arrives
                                (default 10); and when nine tenths of the connections are taken,
                                those waiting longest on an unfinished head make room
  --listen-backlog N            connections waiting to be accepted (default 511)
  --print-outbox PATH           print the messages of an outbox, one JSON object a line, with
                                their state: stored, handing over, handed over, failed or
                                in doubt
  --resend ID                   let the gateways on the outbox hand message ID (in doubt or
                                failed) to Kannel once more, and leave
  --help                        show this help
  --version                     show the version

Files it creates (the outbox, the secret, their folder) are readable by their owner only.
Once listening it prints "listening on ADDRESS:PORT" on standard output. It logs one line per
request on standard error, never a message text or a password. SIGTERM or SIGINT stops it.
)";

namespace {

// Reads a whole decimal number. from_chars takes no leading space or plus sign, no minus for an
// unsigned type, and fails on a number too large for Number, so the type itself sets the upper
// limit. "12x" returns false because the end is not reached, yet value already holds 12: after a
// failure the caller must not use it.
template <typename Number>
bool parseCount(const std::string &text, Number &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Both value and minimum take part in deducing Number, so a literal has to match the field's type:
// 1U for an unsigned, 1 for an int. Where the two differ, the call names the type, as with
// std::size_t and 512. A number below the minimum has already been stored when this returns false.
template <typename Number>
bool parseAtLeast(const std::string &text, Number &value, Number minimum, const char *what, std::string &error)
{
    if (parseCount(text, value) && value >= minimum)
        return true;
    // For an idle time-out of 0 this reads "bad idle time-out (at least 1): 0".
    error = std::string("bad ") + what + " (at least " + std::to_string(minimum) + "): " + text;
    return false;
}

// The carriage return is on the list so that a file with CRLF line ends reads the same as one
// without.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Checks and stores one setting, whichever source it came from. Calling it again for the same name
// replaces the earlier value, except for trusted-proxy, which adds to a list. File names and the
// Kannel user and address are stored as given, so a wrong one does not show up here.
bool apply(GatewayConfig &config, const std::string &name, const std::string &value, std::string &error)
{
    if (name == "address") {
        config.address = value;
    } else if (name == "port") {
        std::size_t port = 0;
        // Parsed into an unsigned type, so "-1" fails as a number. 0 is let through, as it asks
        // for a free port, and the upper bound makes the cast to int below lossless.
        if (!parseCount(value, port) || port > 65535) {
            error = "bad port: " + value;
            return false;
        }
        config.port = static_cast<int>(port);
    } else if (name == "backend") {
        if (value == "outbox") {
            config.backend = GatewayConfig::Backend::Outbox;
        } else if (value == "kannel") {
            config.backend = GatewayConfig::Backend::Kannel;
        } else {
            error = "unknown backend: " + value + " (outbox or kannel)";
            return false;
        }
    } else if (name == "outbox") {
        config.outboxPath = value;
    } else if (name == "outbox-password-file") {
        config.outboxPasswordFile = value;
    } else if (name == "admin-listen") {
        if (!splitHostPort(value)) {
            error = "bad admin address (ADDR:PORT): " + value;
            return false;
        }
        config.adminListen = value;
    } else if (name == "trusted-proxy") {
        if (!isNumericAddress(value)) {
            error = "bad trusted proxy (a numeric IPv4 or IPv6 address): " + value;
            return false;
        }
        // Proxies named in the file and on the command line add up; the command line cannot take
        // one out.
        config.limits.trustedProxies.push_back(value);
    } else if (name == "kannel-url") {
        config.kannelUrl = value;
    } else if (name == "kannel-username") {
        config.kannelUsername = value;
    } else if (name == "kannel-password-file") {
        config.kannelPasswordFile = value;
    } else if (name == "kannel-password-env") {
        config.kannelPasswordEnv = value;
    } else if (name == "rate-limit") {
        // No minimum here, unlike the limits further down, because 0 means no limit.
        if (!parseCount(value, config.limits.rateLimit)) {
            error = "bad rate limit: " + value;
            return false;
        }
    } else if (name == "max-request-bytes") {
        return parseAtLeast<std::size_t>(value, config.limits.maxRequestBytes, 512, "request size cap", error);
    } else if (name == "secret-file") {
        // An empty name joined to a folder in secretPath() would give the folder itself.
        if (value.empty()) {
            error = "the secret file needs a name";
            return false;
        }
        config.secretFile = value;
    } else if (name == "kannel-timeout") {
        return parseAtLeast(value, config.kannelTimeoutSeconds, 1U, "Kannel time-out", error);
    } else if (name == "kannel-connections") {
        return parseAtLeast(value, config.kannelConnections, 1U, "Kannel connection count", error);
    } else if (name == "kannel-report-url") {
        // The word none is stored as it is, for the code that reads the setting to tell apart. An
        // empty value is refused, so the default holds only while the setting is left out.
        if (value != "none" && (!value.starts_with("http://") && !value.starts_with("https://"))) {
            error = "bad Kannel report address (http://, https:// or none): " + value;
            return false;
        }
        config.kannelReportUrl = value;
    } else if (name == "max-connections") {
        return parseAtLeast(value, config.limits.maxConnections, 1U, "connection limit", error);
    } else if (name == "max-connections-per-address") {
        return parseAtLeast(value, config.limits.maxConnectionsPerAddress, 1U, "connection limit per address", error);
    } else if (name == "connection-memory-bytes") {
        return parseAtLeast<std::size_t>(value, config.limits.connectionMemoryBytes, 4096, "connection memory", error);
    } else if (name == "idle-timeout") {
        return parseAtLeast(value, config.limits.idleTimeoutSeconds, 1U, "idle time-out", error);
    } else if (name == "head-timeout") {
        return parseAtLeast(value, config.limits.headTimeoutSeconds, 1U, "head time-out", error);
    } else if (name == "listen-backlog") {
        // The minimum is an int here, so "-5" does parse and is turned down by the comparison.
        return parseAtLeast(value, config.limits.listenBacklog, 1, "listen backlog", error);
    } else {
        // config, print-outbox and resend end here when they stand in a file, so one configuration
        // file cannot pull in another.
        error = "unknown setting: " + name;
        return false;
    }
    return true;
}

// The names that take a value, on the command line and in a configuration file.
bool isSetting(const std::string &name)
{
    // Holds the names apply() knows and the four that parseGatewayArguments deals with itself:
    // config, print-outbox, resend and kannel-password. Only the form "--name value" consults the
    // list. A setting added to apply() but not here would work in a file and as "--name=value",
    // yet be refused as two words.
    static constexpr const char *Names[] = {"config", "print-outbox", "resend", "kannel-password", "address", "port",
                                            "backend", "outbox", "kannel-url", "kannel-username",
                                            "kannel-password-file", "kannel-password-env", "kannel-timeout",
                                            "kannel-connections", "kannel-report-url", "secret-file", "rate-limit",
                                            "max-request-bytes", "max-connections", "max-connections-per-address",
                                            "connection-memory-bytes", "idle-timeout", "head-timeout", "listen-backlog",
                                            "outbox-password-file", "trusted-proxy", "admin-listen"};
    return std::find(std::begin(Names), std::end(Names), name) != std::end(Names);
}

// Applies the lines in order, so a later line replaces an earlier one of the same name, and stops
// at the first bad one. Lines before it have then already changed config.
bool readConfigFile(GatewayConfig &config, const std::string &path, std::string &error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the configuration file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // what an editor shows.
        ++number;
        // A "#" starts a comment wherever it stands and there is no quoting, so a value holding
        // one can only be given on the command line.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        line = trimmed(line);
        if (line.empty())
            continue;
        // Splits at the first "=", so the value may contain more of them: "outbox = a=b" sets
        // "a=b".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected \"name = value\"";
            return false;
        }
        if (!apply(config, trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), error)) {
            // Puts the place in front of what apply() reported, as in "gateway.conf:3: bad port:
            // x".
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

} // namespace

// Expects the arguments without the program name, which would be refused as an unexpected
// argument. The options are collected first and applied only after the file has been read, so
// where --config stands among them makes no difference.
std::optional<GatewayConfig> parseGatewayArguments(const std::vector<std::string> &arguments, std::string &error)
{
    // Pairs of option name and value, the config file's settings applied first.
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> configFile;
    GatewayConfig config;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Returns at once with the options seen so far neither applied nor checked: "--port x
        // --help" shows the help and reports no bad port. The caller has to look at help and
        // version before it uses anything else in the result.
        if (argument == "--help" || argument == "-h") {
            config.help = true;
            return config;
        }
        if (argument == "--version") {
            config.version = true;
            return config;
        }
        if (!argument.starts_with("--")) {
            error = "unexpected argument: " + argument;
            return std::nullopt;
        }
        std::string name = argument.substr(2);
        std::string value;
        // "--port=80" is cut at the first "=" into "port" and "80". The name is not checked in
        // this form; apply() turns down an unknown one later.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
        } else if (!isSetting(name)) {
            // Decided before the next argument is taken, so that an unknown option does not
            // swallow it as its value.
            error = "unknown setting: " + name;
            return std::nullopt;
        } else if (i + 1 < arguments.size()) {
            // The next argument is the value whatever it looks like: "--outbox --help" names an
            // outbox "--help".
            value = arguments[++i];
        } else {
            error = "missing value for --" + name;
            return std::nullopt;
        }
        // The name is known only to give this advice in place of "unknown setting". Arguments can
        // be read by others in the process list, and the message does not repeat the value.
        if (name == "kannel-password") {
            error = "the password is not taken on the command line: use --kannel-password-file or --kannel-password-env";
            return std::nullopt;
        }
        if (name == "config") {
            // Only one file is read; of several --config options the last counts.
            configFile = value;
        } else if (name == "print-outbox") {
            config.printOutbox = value;
        } else if (name == "resend") {
            // emplace() makes the optional hold a number for parseCount to fill. After a bad id it
            // stays set, but the configuration is not returned.
            if (!parseCount(value, config.resend.emplace())) {
                error = "bad message id: " + value;
                return std::nullopt;
            }
        } else {
            options.emplace_back(name, value);
        }
    }
    // Runs before the loop below, which is what lets the command line override the file.
    if (configFile && !readConfigFile(config, *configFile, error))
        return std::nullopt;
    // Applied in the order given, so the last of two equal options wins.
    for (const auto &[name, value] : options) {
        if (!apply(config, name, value, error))
            return std::nullopt;
    }
    // Checked once both sources are merged, since the user name may come from one and the password
    // setting from the other. Printing an outbox or marking a message for resending works without
    // these settings.
    if (config.backend == GatewayConfig::Backend::Kannel && !config.printOutbox && !config.resend) {
        if (config.kannelUsername.empty()) {
            error = "the kannel backend needs --kannel-username";
            return std::nullopt;
        }
        // Equal means both are empty or both are set, so exactly one source of the password gets
        // through.
        if (config.kannelPasswordFile.empty() == config.kannelPasswordEnv.empty()) {
            error = "the kannel backend needs one of --kannel-password-file and --kannel-password-env";
            return std::nullopt;
        }
    }
    return config;
}

// Meant to be called once: the variable is gone afterwards, and a second call reports it as not
// set. It changes the environment, which other threads must not be reading at that moment, so it
// belongs before they start.
std::optional<std::string> readKannelPassword(const GatewayConfig &config, std::string &error)
{
    if (!config.kannelPasswordEnv.empty()) {
        // Set but empty is not an error here and gives an empty password.
        char *value = std::getenv(config.kannelPasswordEnv.c_str());
        if (!value) {
            error = "the environment variable " + config.kannelPasswordEnv + " is not set";
            return std::nullopt;
        }
        // getenv() points into the environment itself, so the copy has to be made before the text
        // is wiped.
        std::string password(value);
        // unsetenv() alone leaves the text in the block that /proc/PID/environ shows.
        explicit_bzero(value, password.size());
        ::unsetenv(config.kannelPasswordEnv.c_str());
        return password;
    }
    return readPasswordFile(config.kannelPasswordFile, "password file", error);
}

// With HOME=/home/a and no XDG_DATA_HOME this gives /home/a/.local/share/koratel/outbox.sqlite.
std::string defaultOutboxPath()
{
    // Built by appending, not by assigning a C string to a std::string: GCC 12 warns about that
    // assignment (-Wrestrict) where it cannot prove the two apart.
    std::string path;
    // A variable that is set but empty counts as not set. With neither variable the path starts at
    // ".", and so depends on the directory the gateway is started in.
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data)
        path.append(data);
    else if (const char *home = std::getenv("HOME"); home && *home)
        path.append(home).append("/.local/share");
    else
        path.append(".");
    return path.append("/koratel/outbox.sqlite");
}

// The result may be a PostgreSQL address and not a file, so a caller has to check before treating
// it as a path.
std::string outboxPath(const GatewayConfig &config)
{
    return config.outboxPath.empty() ? defaultOutboxPath() : config.outboxPath;
}

// With the outbox at /data/sms.sqlite, the name gateway-secret gives /data/gateway-secret. If the
// outbox is a bare file name, its parent is empty and the secret stays relative to the working
// directory too.
std::string secretPath(const GatewayConfig &config)
{
    const std::filesystem::path secret(config.secretFile);
    if (secret.is_absolute())
        return secret.string();
    // A database has no folder: the secret lies where the default outbox would.
    const std::string outbox = outboxPath(config);
    // These are the two schemes libpq accepts. Taken as a path, such an address would have
    // everything before its last slash read as a folder.
    const bool database = outbox.starts_with("postgresql://") || outbox.starts_with("postgres://");
    return (std::filesystem::path(database ? defaultOutboxPath() : outbox).parent_path() / secret).string();
}

} // namespace koratel::server
