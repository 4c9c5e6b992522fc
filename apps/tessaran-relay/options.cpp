#include "options.h"

#include <rapidjson/document.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "core.h"

namespace tessaran::relay {

namespace {

// "a, b,c" -> {"a","b","c"}; empty items dropped.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

enum class Kind { Text, List, Flag };
struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

constexpr Spec kSpecs[] = {
    {"listen", Kind::List, "indirizzo:porta su cui ascoltare, ripetibile (predefinito :8787)"},
    {"tls-cert", Kind::Text, "certificato PEM (con la catena) per HTTPS e wss"},
    {"tls-key", Kind::Text, "chiave privata PEM del certificato"},
    {"public-name", Kind::List,
     "nomi host con cui i client raggiungono il relay (separati da virgola)"},
    {"trusted-proxy", Kind::List,
     "indirizzi dei proxy inversi di cui si usa X-Forwarded-For (separati da virgola)"},
    {"turn-url", Kind::List, "URL turn: e turns: da dare a host e viewer (separati da virgola)"},
    {"turn-secret", Kind::Text, "segreto condiviso con il server TURN (use-auth-secret)"},
    {"web-dir", Kind::Text, "cartella del viewer web"},
    {"config", Kind::Text, "percorso del file di configurazione JSON"},
    {"log-file", Kind::Text, "scrivi il log in questo file invece che sullo standard error"},
    {"state-dir", Kind::Text, "cartella dei dati del relay (codici registrati dagli host)"},
    {"nats", Kind::List,
     "server NATS del bus condiviso con gli altri nodi del relay (nats://host:porta, separati da "
     "virgola); senza, il relay lavora da solo"},
    {"nats-replicas", Kind::Text,
     "copie che il bus tiene dei codici registrati e della presenza degli host, da 1 a 5 "
     "(predefinito 1; 3 in un cluster di tre server)"},
    {"nats-unacked-mb", Kind::Text,
     "MiB che il nodo tiene, in tutto, di quanto ha inviato agli altri nodi senza conferma, da "
     "1 a 65536 (predefinito 64); oltre, chiude i collegamenti che ne tengono di più"},
    {"h", Kind::Flag, "mostra questo aiuto"},
};

void set(Options& o, std::string_view name, const std::string& v, bool append) {
  auto list = [&](std::vector<std::string>& l) {
    if (!append) l.clear();
    for (auto& x : splitList(v)) l.push_back(std::move(x));
  };
  if (name == "listen") {
    if (!append) o.Listen.clear();
    if (!v.empty()) o.Listen.push_back(v);
  } else if (name == "tls-cert") {
    o.TLSCert = v;
  } else if (name == "tls-key") {
    o.TLSKey = v;
  } else if (name == "public-name") {
    list(o.PublicNames);
  } else if (name == "trusted-proxy") {
    list(o.TrustedProxies);
  } else if (name == "turn-url") {
    list(o.TurnURLs);
  } else if (name == "turn-secret") {
    o.TurnSecret = v;
  } else if (name == "web-dir") {
    o.WebDir = v;
  } else if (name == "config") {
    o.Config = v;
  } else if (name == "log-file") {
    o.LogFile = v;
  } else if (name == "state-dir") {
    o.StateDir = v;
  } else if (name == "nats") {
    list(o.Nats);
  } else if (name == "nats-replicas") {
    o.NatsReplicasText = v;
  } else if (name == "nats-unacked-mb") {
    o.NatsUnackedMBText = v;
  }
}

struct Given {
  std::string name;
  std::string value;
};

std::string parseArgs(const std::vector<std::string>& args, std::vector<Given>& out, bool& help) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") {
      return fmt::format("argomento inatteso: \"{}\"", a);
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
      hasValue = true;
    }
    const Spec* spec = nullptr;
    for (const auto& s : kSpecs) {
      if (s.name == a || (a == "help" && s.name == "h")) spec = &s;
    }
    if (!spec) return fmt::format("opzione sconosciuta: -{}", a);
    if (spec->kind == Kind::Flag) {
      help = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fmt::format("l'opzione -{} richiede un valore", a);
      value = args[++i];
    }
    out.push_back({std::string(spec->name), std::move(value)});
  }
  return {};
}

}  // namespace

std::string HelpText() {
  std::string out =
      "Uso: tessaran-relay [opzioni]\n\n"
      "Servizio di segnalazione e server del viewer web di Tessaran.\n\n";
  for (const auto& s : kSpecs) {
    std::string left = fmt::format("  -{}", s.name);
    if (s.kind != Kind::Flag) left += " valore";
    out += fmt::format("{:<24} {}\n", left, s.help);
  }
  out +=
      "\nLe stesse chiavi nel file -config: listen, tlsCert, tlsKey, publicName, trustedProxy,\n"
      "turnUrl, turnSecret, webDir, logFile, stateDir, nats, natsReplicas, natsUnackedMb. Il\n"
      "segreto TURN va preferibilmente nel file (leggibile solo dal servizio), non sulla riga\n"
      "di comando.\n";
  return out;
}

std::string LoadConfig(const std::string& path, Options& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("impossibile leggere il file di configurazione {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.size() > 1 << 20) return fmt::format("file di configurazione {} troppo grande", path);
  rapidjson::Document d;
  d.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) {
    return fmt::format("file di configurazione {}: JSON non valido", path);
  }
  static const std::map<std::string, std::string> kKeys = {{"listen", "listen"},
                                                           {"tlsCert", "tls-cert"},
                                                           {"tlsKey", "tls-key"},
                                                           {"publicName", "public-name"},
                                                           {"trustedProxy", "trusted-proxy"},
                                                           {"turnUrl", "turn-url"},
                                                           {"turnSecret", "turn-secret"},
                                                           {"webDir", "web-dir"},
                                                           {"logFile", "log-file"},
                                                           {"stateDir", "state-dir"},
                                                           {"nats", "nats"},
                                                           {"natsReplicas", "nats-replicas"},
                                                           {"natsUnackedMb", "nats-unacked-mb"}};
  // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
  for (rapidjson::SizeType i = 0; i < d.MemberCount(); i++) {
    const auto it = d.MemberBegin() + i;
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const auto k = kKeys.find(key);
    if (k == kKeys.end()) continue;  // keys of other versions
    const auto& v = it->value;
    if (v.IsString()) {
      set(out, k->second, std::string(v.GetString(), v.GetStringLength()), false);
    } else if (v.IsInt()) {
      set(out, k->second, std::to_string(v.GetInt()), false);
    } else if (v.IsArray()) {
      bool first = true;
      for (const auto& e : v.GetArray()) {
        if (!e.IsString()) return fmt::format("{}: \"{}\" deve contenere testi", path, key);
        set(out, k->second, std::string(e.GetString(), e.GetStringLength()), !first);
        first = false;
      }
    } else {
      return fmt::format("{}: \"{}\" deve essere un testo, un numero o un elenco di testi", path,
                         key);
    }
  }
  return {};
}

std::string ParseOptions(const std::vector<std::string>& args, Options& out) {
  std::vector<Given> given;
  if (std::string err = parseArgs(args, given, out.Help); !err.empty()) return err;
  for (const auto& g : given) {
    if (g.name == "config") out.Config = g.value;
  }
  if (!out.Config.empty()) {
    if (std::string err = LoadConfig(out.Config, out); !err.empty()) return err;
  }
  // The command line wins over the file; a repeated option adds to its own earlier values.
  std::map<std::string, int> seen;
  for (const auto& g : given) set(out, g.name, g.value, seen[g.name]++ > 0);
  if (out.Listen.empty()) out.Listen.push_back(":8787");
  for (auto& n : out.PublicNames) {
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!n.empty() && n.back() == '.') n.pop_back();
  }
  if (out.TLSCert.empty() != out.TLSKey.empty()) {
    return "-tls-cert e -tls-key vanno dati insieme";
  }
  if (!out.TurnURLs.empty() && out.TurnSecret.empty()) return "-turn-url richiede -turn-secret";
  if (!out.NatsReplicasText.empty()) {
    const std::string& t = out.NatsReplicasText;
    if (t.size() != 1 || t[0] < '1' || t[0] > '5') {
      return fmt::format("-nats-replicas: \"{}\" non è un numero da 1 a 5", t);
    }
    out.NatsReplicas = t[0] - '0';
  }
  if (!out.NatsUnackedMBText.empty()) {
    const std::string& t = out.NatsUnackedMBText;
    int mb = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mb);
    if (ec != std::errc() || end != t.data() + t.size() || mb < 1 || mb > 65536) {
      return fmt::format("-nats-unacked-mb: \"{}\" non è un numero da 1 a 65536", t);
    }
    out.NatsUnackedMB = mb;
  }
  return {};
}

}  // namespace tessaran::relay
