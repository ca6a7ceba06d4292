// The simulator's reassembly of concatenated parts, as a receiving phone
// joins them: by recipient, reference and its size, and part count.
#include "reassembly.h"

#include <gtest/gtest.h>

namespace gsmsim {
namespace {

OutboxEntry Part(const std::string& number, int reference, int total, int index,
                 const std::string& text, int mr, int bits = 8) {
  OutboxEntry e;
  e.number = number;
  e.text = text;
  e.encoding = "gsm7";
  e.reference = mr;
  e.concat_reference = reference;
  e.concat_bits = bits;
  e.concat_total = total;
  e.concat_index = index;
  e.status_report = true;
  return e;
}

TEST(Reassembly, PartsOutOfOrderJoinInPartOrderWhenTheLastArrives) {
  Reassembler r;
  EXPECT_FALSE(r.Add(Part("49170", 7, 3, 2, "b", 11)));
  EXPECT_FALSE(r.Add(Part("49170", 7, 3, 3, "c", 12)));
  std::optional<Message> m = r.Add(Part("49170", 7, 3, 1, "a", 13));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "abc");
  EXPECT_EQ(m->parts, 3);
  EXPECT_EQ(m->references, (std::vector<int>{13, 11, 12}));
  EXPECT_EQ(m->concat_reference, 7);
  EXPECT_TRUE(m->status_report);
  EXPECT_EQ(r.waiting_parts(), 0u);
}

TEST(Reassembly, PartsOfOtherMessagesNeverMix) {
  Reassembler r;
  // Same reference for another recipient, with another size or another part count.
  EXPECT_FALSE(r.Add(Part("49170", 7, 2, 1, "A1", 1)));
  EXPECT_FALSE(r.Add(Part("49171", 7, 2, 2, "B2", 2)));
  EXPECT_FALSE(r.Add(Part("49170", 7, 2, 2, "C2", 3, 16)));
  EXPECT_FALSE(r.Add(Part("49170", 7, 3, 2, "D2", 4)));
  std::optional<Message> m = r.Add(Part("49170", 7, 2, 2, "A2", 5));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "A1A2");
  EXPECT_EQ(r.waiting_parts(), 3u);
}

TEST(Reassembly, ARepeatedSendIsASecondCopyNotAMixedMessage) {
  Reassembler r;
  EXPECT_FALSE(r.Add(Part("49170", 9, 2, 1, "one ", 1)));
  EXPECT_FALSE(r.Add(Part("49170", 9, 2, 1, "one ", 2)));  // part 1 again
  std::optional<Message> first = r.Add(Part("49170", 9, 2, 2, "two", 3));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->references, (std::vector<int>{1, 3}));
  EXPECT_EQ(first->copy, 1);
  std::optional<Message> second = r.Add(Part("49170", 9, 2, 2, "two", 4));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->references, (std::vector<int>{2, 4}));
  EXPECT_EQ(second->copy, 2);

  OutboxEntry single;
  single.number = "49170";
  single.text = "one two";  // the same text unsplit counts as a third copy
  std::optional<Message> third = r.Add(single);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->parts, 1);
  EXPECT_EQ(third->concat_reference, -1);
  EXPECT_EQ(third->copy, 3);
}

}  // namespace
}  // namespace gsmsim
