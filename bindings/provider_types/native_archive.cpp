// Native archives: the limits record and the archive handle. Every archive
// operation copies its arguments while the GIL is held, releases it around the
// one SDK call, and returns an SDK failure as a ProviderError value.
#include "module/common.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bindings/provider_types/registration.h"
#include "sdk/archive/native_archive.h"

// The validated descriptor comes with the descriptor loaders of the provider
// runtime; provision, open and matches_descriptor need it.
#include "sdk/descriptor/descriptor.h"

namespace tarvello::pybind::provider_types {
namespace {

using ovra::NativeArchive;
using ovra::NativeArchiveLimits;

using ovra::descriptor::ValidatedDescriptor;

ovra::ArchiveDescriptor archive_descriptor(const ValidatedDescriptor& d) {
  return ovra::ArchiveDescriptor{d.family, d.id, d.revision};
}

template <NativeArchive::Opened (*Entry)(std::string, std::string, std::string, ovra::ArchiveDescriptor,
                                         NativeArchiveLimits)>
NativeArchive::Opened start(std::string directory, std::string independent_key_file, std::string owner_scope,
                            const ValidatedDescriptor& descriptor, const NativeArchiveLimits& limits) {
  ovra::ArchiveDescriptor d = archive_descriptor(descriptor);
  NativeArchiveLimits l = limits;
  return without_gil([&] {
    return Entry(std::move(directory), std::move(independent_key_file), std::move(owner_scope), std::move(d), l);
  });
}

}  // namespace

void bind_native_archives(py::module_& m) {
  py::class_<NativeArchiveLimits, std::shared_ptr<NativeArchiveLimits>>(m, "NativeArchiveLimits")
      .def(py::init<>())
      .def_readwrite("max_bytes", &NativeArchiveLimits::max_bytes)
      .def_readwrite("max_messages", &NativeArchiveLimits::max_messages)
      .def_readwrite("max_parts", &NativeArchiveLimits::max_parts)
      .def_readwrite("max_json_depth", &NativeArchiveLimits::max_json_depth)
      .def_readwrite("max_records", &NativeArchiveLimits::max_records)
      .def_readwrite("max_store_bytes", &NativeArchiveLimits::max_store_bytes);

  py::class_<NativeArchive, std::shared_ptr<NativeArchive>> archive(m, "NativeArchive");
  archive
      .def_static("provision", &start<&NativeArchive::provision>, "directory"_a, "independent_key_file"_a,
                  "owner_scope"_a, "descriptor"_a, "limits"_a = NativeArchiveLimits())
      .def_static("open", &start<&NativeArchive::open>, "directory"_a, "independent_key_file"_a, "owner_scope"_a,
                  "descriptor"_a, "limits"_a = NativeArchiveLimits());
  archive
      .def(
          "save",
          // The messages are copied into SDK messages and the binding into an
          // owned string (it may come from a bytearray) before the release.
          [](const NativeArchive& self, std::vector<ovra::Message> messages, std::string binding) {
            return without_gil([&] { return self.save(messages, binding); });
          },
          "messages"_a, "binding"_a = "")
      .def(
          "load",
          [](const NativeArchive& self, std::string reference, std::string binding) {
            std::variant<std::vector<ovra::Message>, ovra::Error> result;
            result = without_gil([&] { return self.load(reference, binding); });
            return result;
          },
          "reference"_a, "binding"_a = "")
      .def_property_readonly("owner_scope", [](const NativeArchive& self) { return self.owner_scope(); });
  archive.def("matches_descriptor", [](const NativeArchive& self, const ValidatedDescriptor& descriptor) {
    return self.matches_descriptor(archive_descriptor(descriptor));
  });
}

}  // namespace tarvello::pybind::provider_types
