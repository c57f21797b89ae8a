// Brand strings of the product (see marque.h): a small table of brand items.
//
// Stand-in written by us for the maker's brand-string library. Called by the version
// texts of the common library (MakeVersionString). The texts are constants: callers may
// keep the pointers for the life of the process.
#include "marque/marque.h"

namespace {

struct BrandItem {
  int item;
  const char* text;
};

constexpr BrandItem kBrandItems[] = {
    {MARQUE_BRAND_NAME, "Vexa Backup"},
    {MARQUE_BRAND_RELEASE, "A.01.00"},
};

}  // namespace

extern "C" {

const char* GetBrandString(int item) {
  for (const BrandItem& b : kBrandItems) {
    if (b.item == item) return b.text;
  }
  return "";
}

}  // extern "C"
