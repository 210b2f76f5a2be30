/*
 * Checks how a logical signature line is turned into postfix words, patterns and PCRE records, and
 * how those words are evaluated against match counts. The early tests call the expression and
 * target block parsers alone; the later ones mostly pass whole .ldb lines through buildFrom and
 * inspect the resulting arrays. Records point into shared arrays by index and length, so exact
 * positions matter, and a refused line must leave nothing behind. Error texts and skip reasons are
 * compared literally, so rewording one breaks these tests.
 */
#include "internal/clamav/logical.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/clamav/expr.h"
#include "internal/clamav/pcre.h"
#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

using testing::buildFrom;
using testing::skipped;

// The words are in postfix order: operands are pushed first and their operator follows, so
// evaluation needs only a stack.
TEST(CompileExpr, Words) {
  auto w = compileExpr("0&1", 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<uint32_t>{exprWord(kExprPush, 0), exprWord(kExprPush, 1), exprWord(kExprAnd)}));
  // Spaces and parentheses leave no words. A comparison is followed by two raw words, the limit
  // and the number of different sub-signatures that must take part, here 2 and 2.
  w = compileExpr(" ( 0 | 1 ) > 2 , 2 ", 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<uint32_t>{exprWord(kExprPush, 0), exprWord(kExprPush, 1), exprWord(kExprOr),
                                       exprWord(kExprGreater), 2, 2}));
  // With no comma part, kNoDistinct fills the second slot, so a comparison takes up the same
  // number of words either way.
  w = compileExpr("0=0", 1);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<uint32_t>{exprWord(kExprPush, 0), exprWord(kExprEqual), 0, kNoDistinct}));
}

TEST(CompileExpr, Errors) {
  // Comparisons do not chain: in "0>1>2" the parser is done after "0>1" and reports the rest as
  // leftover text.
  struct Case {
    const char* text;
    uint32_t subs;
    const char* error;
  } cases[] = {
      {"2", 2, "subfirma inexistente"},     {"0&1)", 2, "expresión con texto sobrante"},
      {"(0&1", 2, "falta )"},               {"0&", 2, "se esperaba un número"},
      {"0>", 1, "se esperaba un número"},   {"0>1>2", 1, "expresión con texto sobrante"},
      {"", 1, "se esperaba un número"},
  };
  for (const Case& c : cases) {
    auto w = compileExpr(c.text, c.subs);
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().message(), c.error) << c.text;
  }
  EXPECT_FALSE(compileExpr("268435456", 1));  // beyond 28 bits
  // Nesting is accepted to a depth of 64 and refused at 65. The bound also makes the 100000 open
  // parentheses below return an error instead of exhausting the stack.
  std::string deep = std::string(64, '(') + "0" + std::string(64, ')');
  EXPECT_TRUE(compileExpr(deep, 1));
  std::string deeper = std::string(65, '(') + "0" + std::string(65, ')');
  EXPECT_FALSE(compileExpr(deeper, 1));
  std::string hostile = std::string(100000, '(');
  EXPECT_FALSE(compileExpr(hostile, 1));
}

TEST(EvalExpr, Semantics) {
  auto eval = [](const char* text, std::vector<int64_t> counts) {
    auto w = compileExpr(text, static_cast<uint32_t>(counts.size()));
    EXPECT_TRUE(w) << text;
    return evalExpr(*w, [&](uint32_t s) { return counts[s]; });
  };
  EXPECT_FALSE(eval("0&1", {3, 0}));
  EXPECT_TRUE(eval("0|1", {3, 0}));
  EXPECT_TRUE(eval("(0|1)>2", {2, 1}));
  // Both counts add up to 3, which is above 2, but only one sub-signature matched and two are
  // required. With {2, 1} the sum is the same and both take part.
  EXPECT_FALSE(eval("(0|1)>2,2", {3, 0}));
  EXPECT_TRUE(eval("(0|1)>2,2", {2, 1}));
  EXPECT_TRUE(eval("0=0", {0}));
  EXPECT_FALSE(eval("0=0", {1}));
  // The comparison binds tighter than "&": this reads as (0<2)&1, so 1 < 2 holds and sub-signature
  // 1 has matched.
  EXPECT_TRUE(eval("0<2&1", {1, 1}));
  // Malformed words evaluate to false rather than reading out of bounds: first an operator with an
  // empty stack, then a comparison lacking its second raw word, although the count 1 equals the
  // limit 1.
  EXPECT_FALSE(evalExpr(std::vector<uint32_t>{exprWord(kExprAnd)}, [](uint32_t) { return 1; }));
  EXPECT_FALSE(evalExpr(std::vector<uint32_t>{exprWord(kExprPush, 0), exprWord(kExprEqual), 1},
                        [](uint32_t) { return 1; }));
}

TEST(TargetBlock, Parse) {
  // In "-5-10" the first dash is a sign and the second separates the bounds. A single number, as
  // in NumberOfSections:3, sets both bounds.
  auto b = parseTargetBlock("Engine:51-255,Target:1,FileSize:100-200,EntryPoint:-5-10,NumberOfSections:3");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->target, 1);
  EXPECT_EQ(b->sizeMin, 100);
  EXPECT_EQ(b->sizeMax, 200);
  EXPECT_EQ(b->epMin, -5);
  EXPECT_EQ(b->epMax, 10);
  EXPECT_EQ(b->sectionsMin, 3);
  EXPECT_EQ(b->sectionsMax, 3);
  EXPECT_TRUE(parseTargetBlock("Engine,Target:0"));
  // Keys are case-sensitive, and an unknown condition fails the whole block even beside a valid
  // Target.
  for (const char* bad : {"", "Target", "Target:x", "IconGroup1:a,Target:1", "Container:CL_TYPE_ZIP,Target:0",
                          "FileSize:1-x", "target:1"}) {
    EXPECT_FALSE(parseTargetBlock(bad)) << bad;
  }
}

TEST(LogicalLine, Reasons) {
  // Fifteen of the sixteen lines are refused, and the counts below add up to 15, so each bad line
  // is tallied under one reason.
  auto db = buildFrom({{"a.ldb",
                        "Three;Target:0;0\n"
                        "NoTarget;Engine:51-255;0;41424344\n"
                        "Mail;Target:4;0;41424344\n"
                        "Thirteen;Target:13;0;41424344\n"
                        "Icon;IconGroup1:x,Target:1;0;41424344\n"
                        "Expr;Target:0;2;41424344;45464748\n"
                        "Stray;Target:0;0&1);41424344;45464748\n"
                        "Off;Target:0;0;EOF--1:41424344\n"
                        "Mod;Target:0;0;41424344::x\n"
                        "Cmp;Target:0;0&1;41424344;0(>>5#hb2#=0)\n"
                        "Macro;Target:0;0&1;41424344;${6-7}0$\n"
                        "PcreMod;Target:0;0&1;41424344;0/a::b/\n"
                        "PcreFlag;Target:0;0&1;41424344;0/abc/x\n"
                        "BackRef;Target:0;0&1;41424344;0/(a)\\1/\n"
                        "Empty;Target:0;0;41424344;\n"
                        "Good;Target:0;0&1;41424344::aw;EP+0,64:45464748::iw\n"}});
  EXPECT_EQ(skipped(*db, "ldb mal formada"), 1);
  EXPECT_EQ(skipped(*db, "ldb de tipo no soportado"), 3);
  EXPECT_EQ(skipped(*db, "ldb con condiciones no soportadas"), 1);
  EXPECT_EQ(skipped(*db, "ldb con expresión no soportada"), 2);
  EXPECT_EQ(skipped(*db, "ldb con desplazamiento no soportado"), 1);
  // Mod and PcreMod: a "::" inside a regular expression is also taken as the start of modifiers.
  EXPECT_EQ(skipped(*db, "ldb con modificador no soportado"), 2);
  EXPECT_EQ(skipped(*db, "ldb con comparación de bytes o macro"), 2);
  EXPECT_EQ(skipped(*db, "ldb con PCRE no compatible con RE2"), 2);
  EXPECT_EQ(skipped(*db, "ldb con sintaxis no soportada"), 1);
  EXPECT_EQ(db->Stats.Logical, 1);
  // Only the good line left anything behind: its name and three patterns.
  ASSERT_EQ(db->names.Len(), 1u);
  EXPECT_EQ(db->names.get(0), "Good");
  ASSERT_EQ(db->patterns.size(), 3u);
  // "::aw" yields two patterns for sub-signature 0, plain and wide, while "::iw" yields only a
  // wide one that ignores case.
  EXPECT_EQ(db->patterns[0].flags, kPatternSubSig);
  EXPECT_EQ(db->patterns[1].flags, kPatternSubSig);
  EXPECT_EQ(db->patterns[2].flags, kPatternSubSig | kPatternNoCase);
  EXPECT_EQ(db->patterns[2].sub, 1);
  EXPECT_EQ(db->patterns[2].offset, (offset{kOffsetEP, 0, 0, 64}));
  EXPECT_EQ(db->progs.str().substr(db->segments[1].prog, 2), std::string("\x01\x08", 2));  // wide form, 8 bytes
  EXPECT_EQ(db->anchors4.size(), 2u);
  EXPECT_EQ(db->anchors4i.size(), 1u);
  EXPECT_EQ(db->logicals[0].first, 0u);
  // Sub-signatures are counted, not patterns: 2 here, against three patterns.
  EXPECT_EQ(db->logicals[0].subs, 2);
}

TEST(LogicalLine, FailedLastSubSignatureRollsBack) {
  // The first three sub-signatures are valid and would fill the arrays checked below: a plain
  // pattern, a case-insensitive one and a PCRE with its trigger. Only the last one, "4*5", fails,
  // after the others were parsed.
  auto db = buildFrom({{"a.ldb", "Bad;Target:0;0&1&2;41424344;45464748::i;0/x/;4*5\n"}});
  EXPECT_TRUE(db->patterns.empty());
  EXPECT_TRUE(db->segments.empty());
  EXPECT_TRUE(db->progs.empty());
  EXPECT_TRUE(db->anchors4.empty());
  EXPECT_TRUE(db->anchors4i.empty());
  EXPECT_TRUE(db->pcres.empty());
  EXPECT_TRUE(db->exprs.empty());
  EXPECT_EQ(db->names.Len(), 0u);
}

TEST(LogicalLine, PCRERecords) {
  // First takes index 0, so P's records must carry logical 1. The matcher finds them by binary
  // search on that field, which needs the records sorted by it.
  auto db = buildFrom({{"a.ldb", "First;Target:0;0;41424344\n"
                                 "P;Target:0;0&1&2;41424344;0/ab+c/iA;200,10:0&1/de?f/sm\n"}});
  ASSERT_EQ(db->pcres.size(), 2u);
  const pcreRecord& a = db->pcres[0];
  EXPECT_EQ(a.logical, 1u);
  EXPECT_EQ(a.sub, 1);
  EXPECT_EQ(a.flags, kPCREAnchored);
  // The "A" flag becomes \A around the whole expression. Since runPCRE starts its text at the
  // window, this ties the match to the window's start.
  EXPECT_EQ(db->pcreSrc.str().substr(a.src, a.srcLen), "\\A(?:(?i)ab+c)");
  const pcreRecord& b = db->pcres[1];
  EXPECT_EQ(b.offset, (offset{kOffsetAbsolute, 0, 200, 10}));
  EXPECT_EQ(db->pcreSrc.str().substr(b.src, b.srcLen), "(?sm)de?f");
  // Trigger "0&1" compiles to two pushes and an operator, placed directly after the words of the
  // previous trigger.
  EXPECT_EQ(b.exprLen, 3u);
  EXPECT_EQ(b.expr, a.expr + a.exprLen);
  // The logical's own expression follows the trigger words.
  EXPECT_EQ(db->logicals[1].expr, b.expr + b.exprLen);
}

TEST(ParsePCRE, Forms) {
  // The "g" flag is accepted but changes neither the expression nor the anchoring.
  auto p = parsePCRE("EP+0:0/abc/g");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset.kind, kOffsetEP);
  EXPECT_EQ(p->trigger, "0");
  EXPECT_EQ(p->expr, "abc");
  EXPECT_FALSE(p->anchored);
  p = parsePCRE("0/a/b/U");  // the expression runs to the last "/"
  ASSERT_TRUE(p);
  EXPECT_EQ(p->expr, "(?U)a/b");
  // Refused in turn: a trigger that is not an expression over numbers, a missing closing "/", and
  // a negative distance from the end.
  EXPECT_FALSE(parsePCRE("x/abc/"));
  EXPECT_FALSE(parsePCRE("0/abc"));
  EXPECT_FALSE(parsePCRE("EOF--1:0/abc/"));
}

}  // namespace
}  // namespace clamav
