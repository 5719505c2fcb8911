// Property tables of the Unicode Character Database, generated into
// unicode_tables.cpp by gen_unicode_tables.py. Read through base/text.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::base::internal {

// An inclusive run of code points that have a property.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// An inclusive run of assigned code points of one general category; the
// category is the index into GeneralCategory (base/text.h).
struct CategoryRange {
  char32_t lo;
  char32_t hi;
  std::uint8_t category;
};

// A full case mapping of one code point to up to three code points (0 = unused).
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

extern const CodeRange kAlphabetic[];
extern const std::size_t kAlphabeticSize;
extern const CodeRange kNumeric[];
extern const std::size_t kNumericSize;
extern const CodeRange kWhiteSpace[];
extern const std::size_t kWhiteSpaceSize;
extern const CodeRange kGraphemeExtend[];
extern const std::size_t kGraphemeExtendSize;
extern const CodeRange kDefaultIgnorable[];
extern const std::size_t kDefaultIgnorableSize;
extern const CodeRange kCased[];
extern const std::size_t kCasedSize;
extern const CodeRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorableSize;
extern const CategoryRange kCategories[];
extern const std::size_t kCategoriesSize;
extern const CaseMapping kLowerMappings[];
extern const std::size_t kLowerMappingsSize;
extern const CaseMapping kUpperMappings[];
extern const std::size_t kUpperMappingsSize;

}  // namespace quarn::base::internal
