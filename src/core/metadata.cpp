#include "core/metadata.hpp"

namespace vorlit::inline engine {

const MetadataEntries& empty_metadata_entries() noexcept {
  // Leaked, so it outlives every packet destroyed during exit.
  static const MetadataEntries* entries = new MetadataEntries;
  return *entries;
}

}  // namespace vorlit::inline engine
