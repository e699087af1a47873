/*
 * Turns the result of a verification into one HTML page, appended front to back to a single
 * string. report_page first counts the problems by month and device and nets each month's sales
 * against its cancellations; the heading, the chart, the two tables and the problem list are then
 * written from those maps and from the report itself. Months travel as "AAAA-MM", which sorts by
 * time and also ties a problem's path to its table row. Amounts stay whole cents until
 * format_reais prints them or the chart scales them to a bar.
 */
#include "cfe_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "cfe_layout.h"
#include "html_text.h"

namespace ziduve::archive {

namespace {

using html::escape;

const char *const MONTH_NAMES[] = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};

// Needs the AAAA-MM form: std::stoi throws when no number starts after the dash. A month outside 1
// to 12 gets "?" for its name, so "2026-13" gives "?/2026" and MONTH_NAMES is not read past its
// ends.
std::string month_label(const std::string &month) {  // AAAA-MM → "jan/2026"
    const int m = std::stoi(month.substr(5, 2));
    return std::string(m >= 1 && m <= 12 ? MONTH_NAMES[m - 1] : "?") + "/" + month.substr(0, 4);
}

// The month folder "AAAA/MM" a problem's path lies in, as AAAA-MM.
std::string month_of_path(const std::string &path) {
    // Only the shape is tested: "2026/01/x.xml" gives "2026-01". A file in the root, or the empty
    // path of a gap in a series, gives an empty string, which report_page leaves out of the month
    // counts.
    if (path.size() < 8 || path[4] != '/' || path[7] != '/') return {};
    return path.substr(0, 4) + "-" + path.substr(5, 2);
}

// Browsers tend to drop background colours on paper, so the print block asks for the heading
// cells' exact colour. It also keeps a row or list item from being split between two pages, and a
// heading from being parted from what follows it.
constexpr const char *STYLE = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; color: #1c1c1c; margin: 2em; max-width: 60em; }
h1 { font-size: 1.5em; margin-bottom: .2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #999; }
p.meta { color: #555; margin-top: 0; }
.ok { color: #17632a; font-weight: bold; }
.erro { color: #a11616; font-weight: bold; }
.aviso { color: #8a5a00; font-weight: bold; }
table { border-collapse: collapse; width: 100%; font-size: .9em; }
th, td { border: 1px solid #bbb; padding: .25em .5em; text-align: right; }
td { white-space: nowrap; }
th { background: #eee; }
td.t, th.t { text-align: left; }
tr.problema td { background: #fdecec; }
svg { max-width: 100%; height: auto; display: block; }
svg .barra { fill: #2f6f9f; }
svg text { font-size: 11px; fill: #1c1c1c; }
svg text.valor { font-size: 10px; fill: #444; }
ul.problemas { font-family: "DejaVu Sans Mono", monospace; font-size: .8em; }
@media print {
  body { margin: 0; max-width: none; }
  h2 { break-after: avoid; }
  tr, li { break-inside: avoid; }
  th { background: #eee !important; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
)";

// Bars of the months' net totals, one per month that has documents, each
// with its value above it; as wide as the page allows.
std::string chart(const std::map<std::string, long long> &net) {
    // Must come before the slot width below, which divides by the number of months.
    if (net.empty()) return "<p>Nenhum documento no arquivo.</p>\n";
    // Starts at 1, not 0, so that the bar height has a divisor even when no month nets above zero.
    long long top = 1;
    for (const auto &[month, cents] : net) top = std::max(top, cents);
    const int width = 720, plot = 180, above = 24, below = 36, left = 8;
    // Twelve months get 704 / 12 = 58 units each, a bar of 43 and the usual width of 720. Sixty
    // months would get 11, raised to 14, so the drawing grows to 16 + 60 * 14 = 856 units and the
    // style sheet's max-width scales it back to the page.
    const int slot = std::max(14, (width - 2 * left) / static_cast<int>(net.size()));
    const int bar = std::min(56, slot * 3 / 4);
    const int full = std::max(width, 2 * left + slot * static_cast<int>(net.size()));
    const int height = above + plot + below;
    std::string out = "<svg id=\"grafico\" role=\"img\" width=\"" + std::to_string(full) + "\" height=\"" +
                      std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(full) + " " +
                      std::to_string(height) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\"><title>Total líquido por mês</title>\n";
    int x = left;
    const int base = above + plot;
    out += "<text class=\"valor\" x=\"" + std::to_string(left) + "\" y=\"12\">maior mês: " + escape(format_reais(top)) +
           "</text>\n";
    for (const auto &[month, cents] : net) {
        // A month that nets to zero or less has no bar, since a rect cannot have a negative
        // height. A small positive one is held at 1 unit: 2,000 cents against a top of 1,000,000
        // would be 0.36 and vanish when cut to an integer.
        const int h = cents <= 0
                          ? 0
                          : std::max(1, static_cast<int>(static_cast<double>(cents) / static_cast<double>(top) * plot));
        const int middle = x + slot / 2;
        out += "<rect class=\"barra\" data-mes=\"" + month + "\" x=\"" + std::to_string(middle - bar / 2) + "\" y=\"" +
               std::to_string(base - h) + "\" width=\"" + std::to_string(bar) + "\" height=\"" + std::to_string(h) +
               "\"><title>" + escape(month_label(month) + ": " + format_reais(cents)) + "</title></rect>\n";
        // Amounts need wide slots: eleven months (704 / 11 = 64) still get them, twelve (58) do
        // not. The month names below need less, 34, which lasts up to twenty months.
        if (slot >= 60)
            out += "<text class=\"valor\" x=\"" + std::to_string(middle) + "\" y=\"" + std::to_string(base - h - 6) +
                   "\" text-anchor=\"middle\">" + escape(format_reais(cents).substr(3)) + "</text>\n";
        // Every month named when there is room; else January of each year (and the first month).
        const bool named = slot >= 34 || month.substr(5, 2) == "01" || month == net.begin()->first;
        if (named) {
            out += "<text x=\"" + std::to_string(middle) + "\" y=\"" + std::to_string(base + 15) +
                   "\" text-anchor=\"middle\">" + escape(month_label(month).substr(0, 3)) + "</text>\n";
            out += "<text x=\"" + std::to_string(middle) + "\" y=\"" + std::to_string(base + 29) +
                   "\" text-anchor=\"middle\">" + month.substr(0, 4) + "</text>\n";
        }
        x += slot;
    }
    // Drawn after the loop because x then stands at the right edge of the last slot, where the
    // axis ends.
    out += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(base) + "\" x2=\"" + std::to_string(x) +
           "\" y2=\"" + std::to_string(base) + "\" stroke=\"#555\"/>\n</svg>\n";
    return out;
}

}  // namespace

std::string format_reais(long long cents) {
    const bool negative = cents < 0;
    // The sign is set aside first, so that the division and remainder work on the magnitude: -5
    // becomes 0 and 05, printed "-R$ 0,05".
    unsigned long long value = static_cast<unsigned long long>(negative ? -cents : cents);
    const std::string digits = std::to_string(value / 100);
    std::string whole;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in wherever the digits still to come are a multiple of three: "1234567" gets
        // one before the 2 and one before the 5, and the test on i keeps "123" from starting with
        // one.
        if (i > 0 && (digits.size() - i) % 3 == 0) whole += '.';
        whole += digits[i];
    }
    // Holds a comma, two digits and the terminator, as the remainder is below 100.
    char tail[8];
    std::snprintf(tail, sizeof tail, ",%02llu", value % 100);
    return std::string(negative ? "-" : "") + "R$ " + whole + tail;
}

std::string report_page(const std::filesystem::path &folder, const VerifyReport &report,
                        const std::string &generated_at) {
    std::map<std::pair<std::string, std::string>, std::size_t> problems_at;  // (month, serial)
    std::map<std::string, std::size_t> problems_of_device;                   // gaps and the like
    // A problem can count in both maps, in one or in neither. A gap has a serial but no path, so
    // it shows in the device table alone; an unreadable file has a path but no serial, so no named
    // device's row counts it. The tables' counts therefore need not add up to the total in the
    // heading.
    for (const Problem &p : report.problems) {
        const std::string month = month_of_path(p.path);
        if (!month.empty()) ++problems_at[{month, p.serial}];
        if (!p.serial.empty()) ++problems_of_device[p.serial];
    }
    std::map<std::string, long long> net;
    // Adds the devices of one month together, as the chart has one bar per month while
    // report.months has a row per month and device.
    for (const MonthSummary &m : report.months) net[m.month] += m.sales_cents - m.cancellations_cents;

    std::string out =
        "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Arquivo de CF-e — relatório</title>\n<style>" +
        std::string(STYLE) + "</style>\n</head>\n<body>\n";
    out += "<h1>Arquivo de CF-e</h1>\n<p class=\"meta\">Pasta <code>" + escape(utf8_of(folder)) +
           "</code> · gerado em " + escape(generated_at) + " · " + std::to_string(report.documents) +
           " documento(s)</p>\n";
    // Each branch closes the class attribute itself before its text, so the class and the message
    // are chosen together. Problems win over everything; without any, the "ok" wording still
    // requires checked signatures.
    out += "<p id=\"situacao\" class=\"" +
           std::string(!report.sound() ? "erro\">" + std::to_string(report.problems.size()) +
                                             " problema(s) encontrado(s); veja a lista abaixo."
                       : report.signatures_checked() ? "ok\">Completo e íntegro: nenhum problema encontrado."
                                                     : "aviso\">Nenhum problema encontrado, mas as assinaturas não "
                                                       "foram verificadas.") +
           "</p>\n<p>" +
           (!report.signatures_checkable
                ? "Assinaturas não verificadas neste sistema (" + std::to_string(report.unchecked_signatures.size()) +
                      " documento(s)): confira-as com <code>ziduve arquivo verificar</code> no Linux."
            : report.chain_checked ? std::string("Assinaturas conferidas e certificados verificados até as "
                                                 "autoridades certificadoras indicadas.")
                                   : std::string("Assinaturas conferidas com o certificado que cada documento traz "
                                                 "(integridade); a cadeia do certificado não foi verificada.")) +
           (report.manifest_found ? " O manifesto SHA256SUMS foi comparado."
                                  : " A pasta não tem manifesto SHA256SUMS.") +
           "</p>\n";

    out += "<h2>Total líquido por mês</h2>\n" + chart(net);

    out +=
        "<h2>Por mês e por SAT</h2>\n<table id=\"meses\">\n<thead><tr><th class=\"t\">Mês</th><th class=\"t\">SAT "
        "(nserieSAT)</th><th>Vendas</th><th>Cancelamentos</th><th>Valor das vendas</th><th>Valor "
        "cancelado</th><th>Total líquido</th><th>Problemas</th></tr></thead>\n<tbody>\n";
    for (const MonthSummary &m : report.months) {
        const auto found = problems_at.find({m.month, m.serial});
        const std::size_t problems = found == problems_at.end() ? 0 : found->second;
        out += std::string("<tr") + (problems ? " class=\"problema\"" : "") + " data-mes=\"" + m.month +
               "\"><td class=\"t\">" + month_label(m.month) + "</td><td class=\"t\">" + escape(m.serial) + "</td><td>" +
               std::to_string(m.sales) + "</td><td>" + std::to_string(m.cancellations) + "</td><td>" +
               format_reais(m.sales_cents) + "</td><td>" + format_reais(m.cancellations_cents) + "</td><td>" +
               format_reais(m.sales_cents - m.cancellations_cents) + "</td><td>" + std::to_string(problems) +
               "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";

    out +=
        "<h2>Séries por SAT</h2>\n<table id=\"sats\">\n<thead><tr><th class=\"t\">SAT</th><th>Primeiro "
        "nCFe</th><th>Último nCFe</th><th>Vendas</th><th>Cancelamentos</th><th>Problemas</th></tr></thead>\n"
        "<tbody>\n";
    for (const DeviceSummary &d : report.devices) {
        const auto found = problems_of_device.find(d.serial);
        const std::size_t problems = found == problems_of_device.end() ? 0 : found->second;
        char numbers[64];
        // Two numbers of 20 characters, the longest a 64-bit long can print, plus 18 of tags and
        // the terminator make 59 bytes, so the buffer holds any value.
        std::snprintf(numbers, sizeof numbers, "<td>%06ld</td><td>%06ld</td>", d.lowest, d.highest);
        out += std::string("<tr") + (problems ? " class=\"problema\"" : "") + "><td class=\"t\">" + escape(d.serial) +
               "</td>" + numbers + "<td>" + std::to_string(d.sales) + "</td><td>" + std::to_string(d.cancellations) +
               "</td><td>" + std::to_string(problems) + "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";

    out += "<h2>Problemas</h2>\n";
    if (report.problems.empty()) out += "<p id=\"sem-problemas\">Nenhum.</p>\n";
    else {
        out += "<ul id=\"problemas\" class=\"problemas\">\n";
        // The text carries file names and values taken from the documents, so it is escaped to
        // keep a "<" or "&" in them from being read as markup.
        for (const Problem &p : report.problems) out += "<li>" + escape(p.text) + "</li>\n";
        out += "</ul>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace ziduve::archive
