// The canonical text and id of a hook execution receipt, pinned: journals
// find receipts again by these ids.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/hooks/hook_events.h"

namespace tarvello::hook_records_test {
namespace {

TEST(HookExecutionReceiptText, StaysAsStored) {
  HookExecutionReceiptData data;
  data.invocation_id = "inv-1";
  data.attempt = 2;
  data.status = HookExecutionStatus::Succeeded;
  data.execution_id = "exec-1";
  data.completed = true;
  data.success = true;
  data.message = "done é";
  HookExecutionReceipt receipt = HookExecutionReceipt::create(data);
  const std::string text =
      "{\"attempt\":2,\"completed\":true,\"error\":\"\",\"execution_id\":\"exec-1\",\"invocation_id\":\"inv-1\","
      "\"message\":\"done é\",\"record\":\"hook_execution_receipt\",\"status\":\"Succeeded\",\"success\":true,"
      "\"version\":1}";
  EXPECT_EQ(receipt.serialize_canonical(), text);
  EXPECT_EQ(receipt.id(), canonical::digest(text));
}

}  // namespace
}  // namespace tarvello::hook_records_test
