#pragma once

#include <string>

namespace connector {

// What the harvest read from the EHR database. The cloud calls send RegistrationKey and
// PracticeTitle along with the activation and the customer-key check.
struct OpenDentalMetadata {
  std::string RegistrationKey;
  std::string PracticeTitle;
  std::string ConfigPath;  // the EHR configuration file used

  bool operator==(const OpenDentalMetadata&) const = default;
};

}  // namespace connector
