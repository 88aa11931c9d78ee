#pragma once

#include <string>

namespace connector {

// What the harvest read from the EHR database. The first two fields go to the cloud with the
// activation when they are not empty.
struct OpenDentalMetadata {
  std::string RegistrationKey;
  std::string PracticeTitle;
  std::string ConfigPath;  // the EHR web config the connection details came from

  bool operator==(const OpenDentalMetadata&) const = default;
};

}  // namespace connector
