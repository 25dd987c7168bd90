#pragma once

// Test hook of the allocator: after |allowed| more successful heap requests,
// every request is refused (as by an exhausted heap); -1 refuses none.
// Tests use it to reach the library's allocation-failure paths.
void flx_mem_testing_fail_after(long allowed);
