#pragma once

namespace nocturo {

enum class LocationAuthorizationStatus { notDetermined, restricted, denied, authorizedAlways, other };

// The permission that Wi-Fi network names need.
class LocationAuthorizing {
public:
    virtual ~LocationAuthorizing() = default;
    virtual LocationAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user; the answer arrives later as an authorization change.
    virtual void requestWhenInUseAuthorization() = 0;
};

// Linux asks no permission for the network name.
class AlwaysAuthorizedLocation final : public LocationAuthorizing {
public:
    LocationAuthorizationStatus authorizationStatus() const override {
        return LocationAuthorizationStatus::authorizedAlways;
    }
    void requestWhenInUseAuthorization() override {}
};

}  // namespace nocturo
