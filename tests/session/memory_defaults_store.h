#pragma once

#include "support/defaults_storing.h"

#include <QMap>

namespace nocturo::test {

// User defaults held in memory, with a switch that makes every write fail and a count of the
// writes that reached it.
class MemoryDefaultsStore final : public DefaultsStoring {
public:
    std::optional<QByteArray> data(const QString &key) const override {
        const auto found = values.constFind(key);
        if (found == values.constEnd()) return std::nullopt;
        return *found;
    }
    bool setData(const QString &key, const QByteArray &value) override {
        if (failWrites) return false;
        values.insert(key, value);
        ++writes;
        return true;
    }
    bool removeObject(const QString &key) override {
        if (failWrites) return false;
        values.remove(key);
        ++writes;
        return true;
    }

    QMap<QString, QByteArray> values;
    bool failWrites = false;
    int writes = 0;
};

}  // namespace nocturo::test
