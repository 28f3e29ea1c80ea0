#include "MessageStore.h"

#include "PostgresStore.h"

#include <mutex>

namespace koratel::server {

namespace {

// The embedded default: the outbox file, its limits kept by each process.
class SqliteStore final : public MessageStore
{
public:
    explicit SqliteStore(std::unique_ptr<Outbox> outbox)
        : m_outbox(std::move(outbox))
    {
    }

    std::optional<DeliveryResult> earlier(const std::string &formKey) override { return m_outbox->earlier(formKey); }
    DeliveryResult deliver(const Submission &submission) override { return m_outbox->deliver(submission); }

    bool ready(std::string &error) override
    {
        SqliteFile &file = *m_outbox->file();
        const std::lock_guard lock(file.mutex());
        return !file.gone(error) && file.execute("SELECT count(*) FROM outbox WHERE id = 0", error);
    }

    // Gateways on one file read one secret file beside it.
    bool agreeOnSecret(const std::string & /*fingerprint*/, std::string & /*error*/) override { return true; }

    Outbox *sqliteOutbox() override { return m_outbox.get(); }

private:
    std::unique_ptr<Outbox> m_outbox;
};

} // namespace

bool isPostgresUri(const std::string &location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<MessageStore> openMessageStore(const StoreSettings &settings, std::string &error)
{
    if (isPostgresUri(settings.location))
        return PostgresStore::open(settings, error);
    auto outbox = Outbox::open(settings.location, error);
    if (!outbox)
        return nullptr;
    return std::make_unique<SqliteStore>(std::move(outbox));
}

std::optional<std::vector<StoredMessage>> readMessageStore(const StoreSettings &settings, std::string &error)
{
    if (isPostgresUri(settings.location))
        return PostgresStore::read(settings, error);
    return Outbox::read(settings.location, error);
}

std::string describeStore(const std::string &location)
{
    return isPostgresUri(location) ? PostgresStore::describe(location) : location;
}

} // namespace koratel::server
