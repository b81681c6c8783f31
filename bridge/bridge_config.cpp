#include "bridge_config.h"

#include <QDir>

namespace {

// Sound tools that capture and play without being in a call: mixers and their level meters.
const QStringList kBuiltInDenied{QStringLiteral("pavucontrol"), QStringLiteral("PulseAudio Volume Control"),
                                 QStringLiteral("pwvucontrol"), QStringLiteral("gnome-control-center"),
                                 QStringLiteral("easyeffects")};

QStringList Folded(const QStringList& names) {
  QStringList folded;
  for (const QString& name : names) folded.append(name.toCaseFolded());
  return folded;
}

bool AnyIn(const QStringList& names, const QStringList& list) {
  for (const QString& name : names)
    if (!name.isEmpty() && list.contains(name.toCaseFolded())) return true;
  return false;
}

}  // namespace

AppFilter::AppFilter() : ignored_(Folded(kBuiltInDenied)) {}

void AppFilter::setOnly(const QStringList& names) { only_ = Folded(names); }

void AppFilter::addIgnored(const QStringList& names) {
  for (const QString& name : Folded(names))
    if (!ignored_.contains(name)) ignored_.append(name);
}

bool AppFilter::allows(const QStringList& names) const {
  if (AnyIn(names, ignored_)) return false;
  return only_.isEmpty() || AnyIn(names, only_);
}

QStringList SplitNameList(const QString& text) {
  QStringList names;
  for (const QString& piece : text.split(u',')) {
    const QString name = piece.trimmed();
    if (!name.isEmpty()) names.append(name);
  }
  return names;
}

std::optional<BridgeOptions> ParseBridgeArguments(const QStringList& arguments, QString* error) {
  BridgeOptions options;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    QString option = arguments[i];
    std::optional<QString> value;
    if (const qsizetype equals = option.indexOf(u'='); option.startsWith(u"--") && equals > 0) {
      value = option.mid(equals + 1);
      option.truncate(equals);
    }
    if (option == u"--help" || option == u"-h") {
      options.help = true;
      continue;
    }
    const bool trace = option == u"--trace";
    const bool pidFd = option == u"--recorder-pid-fd";
    if (option != u"--only" && option != u"--ignore" && !trace && !pidFd) {
      *error = QStringLiteral("unknown argument \"%1\"").arg(arguments[i]);
      return std::nullopt;
    }
    if (!value) {
      if (++i == arguments.size()) {
        *error = trace   ? QStringLiteral("--trace needs a file name")
                 : pidFd ? QStringLiteral("--recorder-pid-fd needs a file descriptor number")
                         : QStringLiteral("%1 needs a list of application names, separated by commas").arg(option);
        return std::nullopt;
      }
      value = arguments[i];
    }
    if (trace) {
      if (value->isEmpty()) {
        *error = QStringLiteral("--trace needs a file name");
        return std::nullopt;
      }
      options.traceFile = *value;
      continue;
    }
    if (pidFd) {
      bool number = false;
      const int fd = value->toInt(&number);
      if (!number || fd < 3) {
        *error = QStringLiteral("--recorder-pid-fd needs a file descriptor number from 3 up, not \"%1\"").arg(*value);
        return std::nullopt;
      }
      options.recorderPidFd = fd;
      continue;
    }
    const QStringList names = SplitNameList(*value);
    if (names.isEmpty()) {
      *error = QStringLiteral("%1 needs at least one application name").arg(option);
      return std::nullopt;
    }
    if (option == u"--only")
      options.only = options.only.value_or(QStringList()) + names;
    else
      options.ignore += names;
  }
  return options;
}

BridgeConfigFile ParseBridgeConfig(const QString& text, const QString& origin, QStringList* problems) {
  BridgeConfigFile config;
  const QStringList lines = text.split(u'\n');
  for (qsizetype n = 0; n < lines.size(); ++n) {
    const QString line = lines[n].left(lines[n].indexOf(u'#')).trimmed();
    if (line.isEmpty()) continue;
    const qsizetype equals = line.indexOf(u'=');
    const QString key = line.left(equals).trimmed();
    const QStringList names = SplitNameList(line.mid(equals + 1));
    const auto complain = [&](const QString& what) {
      problems->append(QStringLiteral("%1, line %2: %3; the line is ignored").arg(origin).arg(n + 1).arg(what));
    };
    if (equals < 0 || (key != u"only" && key != u"ignore")) {
      complain(QStringLiteral("expected \"only = name, ...\" or \"ignore = name, ...\""));
    } else if (names.isEmpty()) {
      complain(QStringLiteral("\"%1\" needs at least one application name").arg(key));
    } else if (key == u"only") {
      config.only = config.only.value_or(QStringList()) + names;
    } else {
      config.ignore += names;
    }
  }
  return config;
}

QString BridgeConfigPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/talvanne/bridge.conf");
}

AppFilter MakeFilter(const BridgeConfigFile& file, const BridgeOptions& options) {
  AppFilter filter;
  if (const auto& only = options.only ? options.only : file.only) filter.setOnly(*only);
  filter.addIgnored(file.ignore);
  filter.addIgnored(options.ignore);
  return filter;
}
