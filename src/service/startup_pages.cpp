#include "service/startup_pages.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace qnh::service {
namespace {

int ReleaseReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  // The kernel's own page of code is no file's.
  if (std::string_view(info->dlpi_name).starts_with("linux-vdso")) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // A writable segment's pages are the process's own once written (the
    // relocated data, RELRO included): never these.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_filesz) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void ReleaseStartUpPages() {
  ::dl_iterate_phdr(ReleaseReadOnlySegments, nullptr);
  ::malloc_trim(0);
}

}  // namespace qnh::service
