#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nocturo {

// The user-defaults domain of the application: small named values that outlive the process.
// Only data values are kept here; the one the application stores is its preferences record.
class DefaultsStoring {
public:
    virtual ~DefaultsStoring() = default;

    // The data value under key; nothing when there is none or the value stored there is not data.
    virtual std::optional<QByteArray> data(const QString &key) const = 0;

    // Stores value under key. Returns whether it reached storage; on false whatever was stored
    // before is still there, unchanged.
    virtual bool setData(const QString &key, const QByteArray &value) = 0;

    // Removes key and its value; removing a key that is not there succeeds.
    virtual bool removeObject(const QString &key) = 0;
};

}  // namespace nocturo
