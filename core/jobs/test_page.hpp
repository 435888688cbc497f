#pragma once

// The built-in test page: a one-page 4 x 6 in PDF generated at build time by
// tools/testpage-gen.

#include <cstdint>
#include <span>

namespace agent_core {

std::span<const std::uint8_t> test_page_pdf();

}  // namespace agent_core
