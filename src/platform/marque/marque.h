// Brand strings of the product (stand-in for the brand-string library libmarque).
//
// The library hands out the texts by which the product names itself to its users; the
// common library's version texts ask it for the brand name and the release designation.
// Texts are static and never freed by the caller.
#pragma once

extern "C" {

enum {
  MARQUE_BRAND_NAME = 4,      // the product's brand name
  MARQUE_BRAND_RELEASE = 95,  // the text written right after the brand name
};

// The text of brand item `item`: item 4 the brand name, item 95 the release designation.
// Any other item gives an empty text, never null.
const char* GetBrandString(int item);

}  // extern "C"
