#include "soak_device.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "fields.h"

namespace ziduve::soak {

using ziduve::test::split_fields;

namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string six_digits(int session) {
    char out[16];
    std::snprintf(out, sizeof out, "%06d", session);
    return out;
}

}  // namespace

std::string abbreviated(const char *text) {
    if (text == nullptr) return "(null)";
    std::string out(text, strnlen(text, 160));
    if (std::strlen(text) > 160) out += "... (" + std::to_string(std::strlen(text)) + " bytes)";
    return out;
}

Expected reply(std::string code, std::size_t min_fields) {
    Expected e;
    e.code = std::move(code);
    e.min_fields = min_fields;
    return e;
}

Expected exact(std::string text) {
    Expected e;
    e.kind = Expected::Kind::exact;
    e.text = std::move(text);
    return e;
}

Expected DeviceModel::expectation(Command c, const CallArguments &args) const {
    const bool refused_blocked = blocked;
    switch (c) {
    case Command::AtivarSAT:
        if (!activated) return reply("04000", 6);
        return args.activation_sub == 1 ? reply("04003") : reply("04006", 6);
    case Command::EnviarDadosVenda: return refused_blocked ? reply("06006", 4) : reply("06000", 12);
    case Command::CancelarUltimaVenda:
        if (refused_blocked) return reply("07003", 6);
        if (!last_sale_key.empty() && args.cancel_key == last_sale_key && !sale_canceled) return reply("07000", 12);
        return reply("07002", 6);
    case Command::TesteFimAFim: return refused_blocked ? reply("09099") : reply("09000", 9);
    case Command::ConsultarStatusOperacional: return args.wrong_code ? reply("10001") : reply("10000", 28);
    case Command::ConsultarSAT: return reply("08000");
    case Command::ConfigurarInterfaceDeRede: return args.network_valid ? reply("12000") : reply("12002");
    case Command::ConsultarNumeroSessao:
        if (last_session && args.asked_session == last_session->first) return exact(last_session->second);
        return reply("11003");
    case Command::ConsultarUltimaSessaoFiscal: return last_fiscal ? exact(*last_fiscal) : reply("19003");
    case Command::AssociarAssinatura: return reply("13000");
    case Command::AtualizarSoftwareSAT: return reply("14000");
    case Command::ExtrairLogs: return reply("15000", 6);
    case Command::BloquearSAT: return blocked ? reply("16002") : reply("16000");
    case Command::DesbloquearSAT: return blocked ? reply("17000") : reply("17005");
    case Command::TrocarCodigoDeAtivacao: return args.confirmation_matches ? reply("18000") : reply("18099");
    // Base64 text of either length is no X.509 certificate of the device's key.
    case Command::ComunicarCertificadoICPBRASIL: return reply("05003");
    }
    return {};
}

std::string DeviceModel::check(Command c, const CallArguments &args, int session, const Expected &e, const char *result,
                               ziduve::test::Library &lib) const {
    if (result == nullptr) return "null result";
    if (e.kind == Expected::Kind::exact) {
        if (e.text == result) return "";
        return "expected " + abbreviated(e.text.c_str());
    }
    const std::string_view text(result);
    const auto f = split_fields(text);
    if (f.size() < 2 || f[0] != six_digits(session) || f[1] != e.code)
        return "expected a reply " + six_digits(session) + "|" + e.code + "|...";
    if (f.size() < e.min_fields)
        return "expected at least " + std::to_string(e.min_fields) + " fields, got " + std::to_string(f.size());

    const std::string_view decoded(lib.Base64ToAscii());
    if (c == Command::EnviarDadosVenda && e.code == "06000") {
        const std::string_view key = f[8];
        if (key.size() != 47 || key.substr(0, 3) != "CFe") return "no access key in the ninth field";
        if (f[9] != cents_text(args.sale.total_cents))
            return "total " + std::string(f[9]) + ", sent " + cents_text(args.sale.total_cents);
        if (decoded.find("Id=\"" + std::string(key) + "\"") == std::string_view::npos)
            return "Base64ToAscii does not hold the issued CF-e";
        if (count_of(decoded, "<det ") != args.sale.items)
            return "Base64ToAscii holds " + std::to_string(count_of(decoded, "<det ")) + " items, sent " +
                   std::to_string(args.sale.items);
    }
    if (c == Command::CancelarUltimaVenda && e.code == "07000" &&
        decoded.find("chCanc=\"" + args.cancel_key + "\"") == std::string_view::npos)
        return "Base64ToAscii does not hold the cancellation CF-e";
    if (c == Command::ExtrairLogs && decoded.find("|SAT|info|") == std::string_view::npos)
        return "Base64ToAscii does not hold the device log";
    if (c == Command::ConsultarStatusOperacional && e.code == "10000" && f[27] != (blocked ? "1" : "0"))
        return "ESTADO_OPERACAO " + std::string(f[27]);
    return "";
}

void DeviceModel::apply(Command c, const CallArguments &args, int session, const std::string &text) {
    const auto f = split_fields(text);
    const std::string reply_code = f.size() > 1 ? std::string(f[1]) : "";
    // The device keeps the reply as the library returns it.
    const std::string &kept = text;
    switch (c) {
    case Command::AtivarSAT: activated = true; break;
    case Command::EnviarDadosVenda:
        if (reply_code == "06000") {
            last_sale_key = std::string(f[8]);
            sale_canceled = false;
            last_fiscal = text;
        } else {
            last_fiscal = kept;
        }
        break;
    case Command::CancelarUltimaVenda:
        if (reply_code == "07000") sale_canceled = true;
        last_fiscal = text;
        break;
    case Command::BloquearSAT: blocked = true; break;
    case Command::DesbloquearSAT: blocked = false; break;
    case Command::TrocarCodigoDeAtivacao:
        if (reply_code == "18000") code = args.new_code;
        break;
    default: break;
    }
    if (!session_less(c)) last_session = std::make_pair(session, kept);
}

}  // namespace ziduve::soak
