// Native archives for the tests: provisioned and opened straight through the
// SDK, and, once the descriptor loaders are there, the validated descriptor
// that the module's own provision and open take.
#include "module/common.h"

#include <memory>
#include <string>

#include "sdk/archive/native_archive.h"

#include "sdk/descriptor/descriptor.h"

namespace {

using ovra::NativeArchive;

// The SDK entry is a template argument, so each instantiation is an ordinary function whose
// address m.def can bind. Both entries must therefore keep exactly this signature.
template <NativeArchive::Opened (*Entry)(std::string, std::string, std::string, ovra::ArchiveDescriptor,
                                         ovra::NativeArchiveLimits)>
NativeArchive::Opened start(std::string directory, std::string key_file, std::string owner_scope, std::string family,
                            std::string id, std::uint64_t revision, const ovra::NativeArchiveLimits& limits) {
  // limits refers to an object Python can still reach. Copying it while the GIL is held keeps
  // another Python thread from changing it during the call.
  ovra::NativeArchiveLimits l = limits;
  // Held off until the return value is built; pybind11 converts the result after start returns,
  // with the GIL taken again.
  tarvello::pybind::GilRelease nogil;
  return Entry(std::move(directory), std::move(key_file), std::move(owner_scope),
               ovra::ArchiveDescriptor{std::move(family), std::move(id), revision}, l);
}

}  // namespace

void init_archive_testing(py::module_& m) {
  m.def("provision_archive", &start<&NativeArchive::provision>, "directory"_a, "independent_key_file"_a,
        "owner_scope"_a, "family"_a, "id"_a, "revision"_a, "limits"_a);
  m.def("open_archive", &start<&NativeArchive::open>, "directory"_a, "independent_key_file"_a, "owner_scope"_a,
        "family"_a, "id"_a, "revision"_a, "limits"_a);
  m.def(
      "make_validated_descriptor",
      [](std::string family, std::string id, std::uint64_t revision) {
        // Filled by hand, without going through a loader; any field other than these three keeps
        // its initial value.
        ovra::descriptor::ValidatedDescriptor d;
        d.family = std::move(family);
        d.id = std::move(id);
        d.revision = revision;
        return d;
      },
      "family"_a, "id"_a, "revision"_a);
}
