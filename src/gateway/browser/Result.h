#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace koratel {

// The outcome of a call that can fail: either success or a message a person can read.
class [[nodiscard]] Status final
{
public:
    Status() = default;
    static Status failure(QString message)
    {
        Status s;
        s.m_failed = true;
        s.m_message = std::move(message);
        return s;
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const QString &message() const { return m_message; }

private:
    bool m_failed = false;
    QString m_message;
};

// A value, or the reason there is none.
template <typename T>
class [[nodiscard]] Result final
{
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    static Result failure(const QString &message)
    {
        Result r;
        r.m_message = message;
        return r;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const QString &message() const { return m_message; }
    // Only for a result that is ok().
    T &operator*()
    {
        Q_ASSERT_X(ok(), "Result", "a failed result has no value");
        return *m_value;
    }
    const T &operator*() const
    {
        Q_ASSERT_X(ok(), "Result", "a failed result has no value");
        return *m_value;
    }
    T *operator->() { return &**this; }
    const T *operator->() const { return &**this; }
    Status status() const { return ok() ? Status() : Status::failure(m_message); }

private:
    Result() = default;
    std::optional<T> m_value;
    QString m_message;
};

} // namespace koratel
