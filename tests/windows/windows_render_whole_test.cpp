// The windows read whole on every desktop: captions and each box's line of text fit their
// controls at 144 dots per inch with Qt's scaling off, on a screen of twice the pixels, with DejaVu
// where Liberation Sans is missing, and under a dark style with roomier boxes, whose colours stay.
// Qt reads these settings once at start, so each desktop is a run of the render probe
// (support/render_probe.cpp), which builds the windows as the program does.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStyleFactory>
#include <QTemporaryDir>

#include "support/qstring_print.h"

namespace quorvel {
namespace {

struct Desktop {
  const char* name;
  QList<QPair<QString, QString>> environment;
  bool dejavu_only = false;
  // What the program must see: the logical dots per inch, the pixels a logical pixel takes, and
  // the login window's width (3915 twips) in logical pixels.
  double dpi = 96;
  double pixel_ratio = 1;
  int login_width = 261;
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

const Desktop kDesktops[] = {
    {"Plain", {}},
    {"Dpi144WithoutScaling",
     {{"QT_FONT_DPI", "144"}, {"QT_ENABLE_HIGHDPI_SCALING", "0"}},
     false,
     144,
     1,
     392},
    {"TwiceThePixels", {{"QT_FONT_DPI", "192"}}, false, 96, 2, 261},
    {"DejaVuOnly", {}, true},
    {"DejaVuAt144WithoutScaling",
     {{"QT_FONT_DPI", "144"}, {"QT_ENABLE_HIGHDPI_SCALING", "0"}},
     true,
     144,
     1,
     392},
    {"AdwaitaDark", {{"QT_STYLE_OVERRIDE", "Adwaita-Dark"}}},
};

// The faces of fonts-dejavu-core.
const char kDejaVuFolder[] = "/usr/share/fonts/truetype/dejavu";
const char* const kDejaVuFaces[] = {"DejaVuSans.ttf",     "DejaVuSans-Bold.ttf",
                                    "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                                    "DejaVuSerif.ttf",    "DejaVuSerif-Bold.ttf"};

struct ProbeRun {
  int exit_code = -1;
  QMap<QString, QString> seen;  // "key value" lines
  QStringList clipped;
  QString output;
};

class WindowsRenderWholeTest : public ::testing::TestWithParam<Desktop> {
 protected:
  // A fontconfig set-up with the system's matching rules and DejaVu's faces as the only fonts.
  QString WriteDejaVuOnlyFonts() {
    const QString fonts = scratch_.filePath(QStringLiteral("fonts"));
    QDir().mkpath(fonts);
    for (const char* face : kDejaVuFaces) {
      const QString file = QDir(QLatin1String(kDejaVuFolder)).filePath(QLatin1String(face));
      if (QFile::exists(file)) QFile::link(file, QDir(fonts).filePath(QLatin1String(face)));
    }
    const QString conf = scratch_.filePath(QStringLiteral("fonts.conf"));
    QFile file(conf);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
                              "\"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n  <dir>%1</dir>\n"
                              "  <cachedir>%2</cachedir>\n  <include ignore_missing=\"yes\">"
                              "/etc/fonts/conf.d</include>\n</fontconfig>\n")
                   .arg(fonts, scratch_.filePath(QStringLiteral("cache")))
                   .toUtf8());
    return conf;
  }

  ProbeRun Run(const Desktop& desktop) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"QT_STYLE_OVERRIDE", "QT_FONT_DPI", "QT_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING",
          "QT_SCREEN_SCALE_FACTORS", "FONTCONFIG_FILE"}) {
      env.remove(QLatin1String(name));
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const auto& [name, value] : desktop.environment) env.insert(name, value);
    if (desktop.dejavu_only) env.insert(QStringLiteral("FONTCONFIG_FILE"), WriteDejaVuOnlyFonts());

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(qEnvironmentVariable("QUORVEL_RENDER_PROBE"), {});
    ProbeRun run;
    if (!probe.waitForFinished(60000)) return run;
    run.exit_code = probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
    run.output = QString::fromUtf8(probe.readAll());
    for (const QString& line : run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QString key = line.section(QLatin1Char(' '), 0, 0);
      const QString value = line.section(QLatin1Char(' '), 1);
      if (key == QLatin1String("clipped")) {
        run.clipped.append(value);
      } else {
        run.seen.insert(key, value);
      }
    }
    return run;
  }

  QTemporaryDir scratch_;
};

TEST_P(WindowsRenderWholeTest, EveryCaptionAndLineOfTextShowsWhole) {
  const Desktop& desktop = GetParam();
  const bool dark = desktop.environment.contains({"QT_STYLE_OVERRIDE", "Adwaita-Dark"});
  if (dark && !QStyleFactory::keys().contains(QStringLiteral("Adwaita-Dark"))) {
    GTEST_SKIP() << "the Adwaita-Dark style is not installed (scripts/setup.sh installs it)";
  }
  if (desktop.dejavu_only &&
      !QFile::exists(QDir(QLatin1String(kDejaVuFolder)).filePath("DejaVuSans.ttf"))) {
    GTEST_SKIP() << "DejaVu Sans is not installed";
  }
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUORVEL_RENDER_PROBE"));

  const ProbeRun run = Run(desktop);
  SCOPED_TRACE(run.output.toStdString());
  // The desktop is the one asked for, as the program sees it.
  EXPECT_DOUBLE_EQ(run.seen.value("dpi").toDouble(), desktop.dpi);
  EXPECT_DOUBLE_EQ(run.seen.value("pixel-ratio").toDouble(), desktop.pixel_ratio);
  EXPECT_EQ(run.seen.value("login-width").toInt(), desktop.login_width);
  EXPECT_EQ(run.seen.value("face"), desktop.dejavu_only ? "DejaVu Sans" : "Liberation Sans");
  // Whatever the desktop's style, the program's own, in the desktop's colours.
  EXPECT_EQ(run.seen.value("style"), "fusion");
  EXPECT_EQ(run.seen.value("window"), run.seen.value("desktop-window"));
  if (dark) {
    EXPECT_LT(QColor(run.seen.value("window")).lightness(), 100);
  }

  EXPECT_EQ(run.clipped, QStringList());
  EXPECT_EQ(run.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowsRenderWholeTest, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvel
