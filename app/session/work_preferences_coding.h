#pragma once

#include "session/work_preferences.h"

#include <QByteArray>

#include <optional>

namespace nocturo {

// The stored form of the preferences: one JSON object of the nine fields, each rule an object.

// The JSON text, or nothing when the record cannot be written as JSON (a threshold that is not
// a finite number).
std::optional<QByteArray> encodeWorkPreferences(const WorkPreferences &preferences);

// The record as stored, before normalising; nothing when anything in it is missing, of the wrong
// type or not understood. Never throws, whatever the bytes.
std::optional<WorkPreferences> decodeWorkPreferences(const QByteArray &data);

// What a record read from storage becomes: the cutoff clamped to 5-50, rules without a finite
// threshold dropped, every other threshold clamped to 1-100.
WorkPreferences normalizedWorkPreferences(WorkPreferences preferences);

// Decoded and normalised; the defaults when the data cannot be decoded.
WorkPreferences readWorkPreferences(const QByteArray &data);

}  // namespace nocturo
