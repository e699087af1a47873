#include "soak_calls.h"

#include <string>

namespace ziduve::soak {

namespace {

// Sales are mostly a few items; some are large and a few near 1 MiB.
SaleDocument sale_document_for_step(bool opening, std::mt19937 &rng) {
    if (opening) return sale_document(500, LARGEST_SALE, rng);
    const auto roll = static_cast<unsigned>(rng() % 100);
    if (roll < 70) return sale_document(1 + rng() % 30, 0, rng);
    if (roll < 90) return sale_document(30 + rng() % 170, rng() % (100 * 1024), rng);
    if (roll < 98) return sale_document(50 + rng() % 450, rng() % (512 * 1024), rng);
    return sale_document(100 + rng() % 400, LARGEST_SALE - rng() % (128 * 1024), rng);
}

}  // namespace

const char *call_command(ziduve::test::Library &lib, Command c, int session, const DeviceModel &device, bool opening,
                         long step, std::mt19937 &rng, CallArguments &args) {
    const int s = session;
    const std::string &code = device.code;
    switch (c) {
    case Command::AtivarSAT:
        if (!device.activated) return lib.AtivarSAT(s, 1, code.c_str(), TAXPAYER_CNPJ, 35);
        args.activation_sub = rng() % 2 == 0 ? 1 : 3;
        return lib.AtivarSAT(s, args.activation_sub, code.c_str(), TAXPAYER_CNPJ, 35);
    case Command::EnviarDadosVenda:
        args.sale = sale_document_for_step(opening, rng);
        return lib.EnviarDadosVenda(s, code.c_str(), args.sale.xml.c_str());
    case Command::CancelarUltimaVenda: {
        args.cancel_key = device.last_sale_key.empty() || rng() % 8 == 0 ? "CFe" + std::string(44, '1')
                                                                         : device.last_sale_key;
        const std::string document = cancellation_document(args.cancel_key);
        return lib.CancelarUltimaVenda(s, code.c_str(), args.cancel_key.c_str(), document.c_str());
    }
    case Command::TesteFimAFim: {
        const std::size_t size = opening ? LARGEST_TEST_SALE : rng() % (64 * 1024);
        const SaleDocument test = sale_document(1 + rng() % 50, size, rng);
        return lib.TesteFimAFim(s, code.c_str(), test.xml.c_str());
    }
    case Command::ConsultarStatusOperacional:
        args.wrong_code = rng() % 10 == 0;
        return lib.ConsultarStatusOperacional(s, args.wrong_code ? "nao-e-o-codigo" : code.c_str());
    case Command::ConsultarSAT: return lib.ConsultarSAT(s);
    case Command::ConfigurarInterfaceDeRede: {
        args.network_valid = rng() % 4 != 0;
        const char *config = !args.network_valid ? "<config><tipoLan>XPTO</tipoLan></config>"
                             : rng() % 2         ? "<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>"
                                                 : "<config><tipoInter>ETHE</tipoInter><tipoLan>IPFIX</tipoLan>"
                                                   "<lanIP>10.0.0.7</lanIP><lanMask>255.0.0.0</lanMask>"
                                                   "<lanGW>10.0.0.1</lanGW></config>";
        return lib.ConfigurarInterfaceDeRede(s, code.c_str(), config);
    }
    case Command::ConsultarNumeroSessao:
        args.asked_session = (device.last_session && rng() % 6 != 0) ? device.last_session->first : -7;
        return lib.ConsultarNumeroSessao(s, code.c_str(), args.asked_session);
    case Command::ConsultarUltimaSessaoFiscal: return lib.ConsultarUltimaSessaoFiscal(s, code.c_str());
    case Command::AssociarAssinatura: {
        const std::string cnpjs = std::string(SOFTWARE_HOUSE_CNPJ) + TAXPAYER_CNPJ;
        return lib.AssociarAssinatura(s, code.c_str(), cnpjs.c_str(), SIGN_AC);
    }
    case Command::AtualizarSoftwareSAT: return lib.AtualizarSoftwareSAT(s, code.c_str());
    case Command::ExtrairLogs: return lib.ExtrairLogs(s, code.c_str());
    case Command::BloquearSAT: return lib.BloquearSAT(s, code.c_str());
    case Command::DesbloquearSAT: return lib.DesbloquearSAT(s, code.c_str());
    case Command::TrocarCodigoDeAtivacao: {
        args.new_code = "codigo-" + std::to_string(step);
        args.change_option = rng() % 3 == 0 ? 2 : 1;
        args.confirmation_matches = rng() % 6 != 0;
        const std::string confirmation = args.confirmation_matches ? args.new_code : args.new_code + "x";
        return lib.TrocarCodigoDeAtivacao(s, args.change_option == 2 ? EMERGENCY_CODE : code.c_str(),
                                          args.change_option, args.new_code.c_str(), confirmation.c_str());
    }
    case Command::ComunicarCertificadoICPBRASIL: {
        args.certificate_valid = rng() % 5 != 0;
        std::string certificate(args.certificate_valid ? 1500 : 1499, 'A');
        for (std::size_t i = 0; i + 4 < certificate.size(); i += 7) certificate[i] = "Mw+/9z"[rng() % 6];
        return lib.ComunicarCertificadoICPBRASIL(s, code.c_str(), certificate.c_str());
    }
    }
    return nullptr;
}

}  // namespace ziduve::soak
