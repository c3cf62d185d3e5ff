-- Demo product database: a small, invented data set for the demo and the tests.
-- Runs after schema.sql, on SQLite or PostgreSQL. Tax numbers carry valid check digits.

-- Companies and branches -----------------------------------------------------
-- The name of company 2 holds an ampersand without blanks, that of company 3
-- one with blanks, for the name look-up. Branch 3/2 is registered by the number
-- of a person (kind 0) and is inactive.

INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA, APELIDOEMPRESA, DATAINATIVACAO) VALUES
  (1, 'Ferragens Vale Alto Ltda', 'Vale Alto', NULL),
  (2, 'Padaria P&M Ltda', 'P&M', NULL),
  (3, 'Lima & Rocha Transportes Ltda', 'Lima & Rocha', NULL),
  (4, 'Oficina Ponte Nova Ltda', 'Ponte Nova', '2023-12-31 00:00:00');

INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, APELIDOESTAB, INSCRFEDERAL, DATAINATIVACAO) VALUES
  (1, 1, 'Ferragens Vale Alto Ltda', 'Matriz', '52.601.815/0001-20', NULL),
  (1, 2, 'Ferragens Vale Alto Ltda', 'Filial Centro', '52.601.815/0002-00', NULL),
  (2, 1, 'Padaria P&M Ltda', 'Matriz', '90.830.166/0001-28', NULL),
  (3, 1, 'Lima & Rocha Transportes Ltda', 'Matriz', '13.186.091/0001-43', NULL),
  (3, 2, 'Armazem Lima', 'Deposito', '948.219.935-97', '2024-06-30 00:00:00'),
  (4, 1, 'Oficina Ponte Nova Ltda', 'Matriz', '39.099.603/0001-28', NULL);

INSERT INTO CFGEMPRESAFPA (CODIGOEMPRESA, HORACENT) VALUES
  (1, 1),
  (2, 0),
  (3, NULL);

-- People and person groups -----------------------------------------------------
-- Company 1 uses group 1, companies 2 and 3 share group 2, company 4 has none.
-- Person 6 is stored with the digits of its number only.

INSERT INTO GRUPESSOA (CODIGOGRUPESSOA, NOMEGRUPESSOA) VALUES
  (1, 'Clientes e fornecedores Vale Alto'),
  (2, 'Cadastro compartilhado');

INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA, INSCRFEDERAL, EMAIL, TELEFONE, TIPOPESSOA, CODIGOGRUPESSOA, FOTO, DATACADASTRO, DATAINATIVACAO) VALUES
  (1, 'Marina Teixeira Duarte', '181.909.378-63', 'marina.duarte@example.com', '(11) 3456-7890', 0, 1, NULL, '2023-02-01 09:00:00', NULL),
  (2, 'Distribuidora Serra Azul Ltda', '08.246.281/0001-79', 'compras@example.com', NULL, 1, 1, NULL, '2023-02-01 09:05:00', NULL),
  (3, 'Otavio Brandao Neves', '657.975.432-06', NULL, NULL, 0, 1, NULL, '2023-03-15 14:30:00', NULL),
  (4, 'Moinho Tres Pontes S.A.', '08.246.281/0002-50', 'fiscal@example.com', NULL, 1, 2, NULL, '2023-04-10 08:00:00', NULL),
  (5, 'Celia Amaral Prado', '319.487.574-43', NULL, NULL, 0, NULL, NULL, '2023-05-20 16:45:00', '2024-01-31 00:00:00'),
  (6, 'Renato Figueira Leal', '91186252740', NULL, NULL, 0, 2, NULL, '2024-07-01 10:00:00', NULL);

INSERT INTO CFGPLANOESPEC (CODIGOEMPRESA, CODIGOGRUPESSOA) VALUES
  (1, 1),
  (2, 2),
  (3, 2);

INSERT INTO GRUPESSOACONTACTB (CODIGOGRUPESSOA, CODIGOPESSOA, CONTACTBCLI, CONTACTBFOR) VALUES
  (1, 1, 1121, 2111),
  (1, 2, 1122, 2112),
  (1, 3, 1123, NULL),
  (2, 2, 1301, 2301),
  (2, 4, 1302, 2302),
  (2, 6, 1303, 2303);

-- Payroll process sequences ------------------------------------------------------

INSERT INTO SequenciaProcessos (CodigoSequencia, NomeSequencia) VALUES
  (1, 'Calculo da folha mensal'),
  (2, 'Fechamento de ferias'),
  (5, 'Provisao do decimo terceiro');

-- Activities reported by the cloud -----------------------------------------------
-- Activity 'hv-1001' appears in all three tables, 'hv-1002' in two.

INSERT INTO ParmoOcorrenciaPesquisa (CodigoOcorrencia, CodigoEmpresa, NomeArquivo, IdHolvi, StatusArquivo, DataHoraInclusao) VALUES
  (1, 1, 'extrato-janeiro.ofx', 'hv-1001', 'Pendente', '2024-02-01 08:15:00'),
  (2, 1, 'extrato-fevereiro.ofx', 'hv-1002', 'Pendente', '2024-03-01 08:20:00'),
  (3, 2, 'notas-marco.xml', 'hv-1003', 'Processado', '2024-04-02 11:00:00');

INSERT INTO MD5ATRIBSROBO (CODIGOMD5ATRIB, MD5, MD5IDHOLVI, MD5STATUSHOLVI) VALUES
  (1, '5d41402abc4b2a76b9719d911017c592', 'hv-1001', 'Pendente'),
  (2, '7d793037a0760186574b0282f2f435e7', 'hv-1002', 'Pendente');

INSERT INTO ZABRIPUBLICACAOOCORRENCIA (CODIGOPUBLICACAO, CODIGOEMPRESA, DESCRICAO, HOLVIID, STATUSHOLVI) VALUES
  (1, 1, 'Publicacao do extrato de janeiro', 'hv-1001', 'Pendente');

-- Released report periods: category 1 for company 1, both branches ---------------

INSERT INTO LIBERACAORELATORIOHOLVI (CODIGOLIBERACAO, CATEGORIA, CODIGOEMPRESA, CODIGOESTAB, DATAINICIAL, DATAFINAL) VALUES
  (1, 1, 1, 1, '2024-01-01 00:00:00', '2024-06-30 00:00:00'),
  (2, 1, 1, 2, '2024-01-01 00:00:00', '2024-03-31 00:00:00'),
  (3, 2, 1, 1, '2024-01-01 00:00:00', '2024-12-31 00:00:00');

-- System options: no API token, no cloud, no remote job service ---------------------

INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO, GRINOURL, SERVIDORNOTIFICACAOJOBS, PROCESSANDOFENWO) VALUES
  (1, NULL, NULL, NULL, '0');

-- Job service: the job server on this machine, port 8080, runs the jobs --------------

INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS, PASTAMONITORADA) VALUES
  (1, '1', 'localhost', 8080, 2, 'jobs');

-- Jobs ------------------------------------------------------------------------------
-- Job 2 imports and reconciles bank statements, job 3 sends returns to the tax
-- office, job 9 clears temporary files (its executor is always discarded).
-- Configuration (9, 4294967297) has a code beyond 32 bits.

INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, DESCRICAO, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES
  (2, 1, 'Diariamente', '0', 3, 1),
  (2, 2, 'Sob demanda', '1', NULL, NULL),
  (3, 1, 'Mensalmente', NULL, 4, 1),
  (9, 1, 'A cada hora', '0', 2, 1);

-- NOMECLASSE names a demo action of the process runner, so a demo job really runs.
INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE, DESCRICAO) VALUES
  (2, 1, 'DemoEco', 'Importar extratos bancarios'),
  (2, 2, 'DemoDormir', 'Conciliar extratos'),
  (3, 1, 'DemoEco', 'Enviar obrigacoes acessorias'),
  (9, 1, 'DemoEco', 'Limpar arquivos temporarios');

INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB, DESCRICAO, EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES
  (2, 1, 1, 1, 1, 'Extratos Vale Alto matriz', '0', '2025-01-06 06:00:00', 1),
  (2, 2, 1, 1, 2, 'Extratos Vale Alto centro', '0', '2025-01-06 06:30:00', 1),
  (2, 3, 2, 2, 1, 'Extratos P&M quando pedido', '0', '2025-01-06 07:00:00', 1),
  (3, 1, 1, 3, 1, 'Obrigacoes Lima & Rocha', '0', '2025-02-01 08:00:00', 0),
  (3, 2, 1, 1, 1, 'Obrigacoes Vale Alto', '0', '2025-02-01 08:00:00', 12),
  (9, 4294967297, 1, 1, 1, 'Limpeza horaria', '0', '2025-01-06 06:00:00', 1);

INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, CODIGOBUILDULTIMO) VALUES
  (2, 1, 1, 1),
  (2, 1, 2, 2),
  (2, 2, 1, NULL),
  (2, 3, 1, NULL),
  (3, 1, 1, NULL),
  (3, 2, 1, 3),
  (9, 4294967297, 1, 4);

INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO, DESCRICAO) VALUES
  (1, 'pPeridoCompetencia', 'Periodo de competencia'),
  (2, 'pQtdDiaAnt', 'Quantidade de dias anteriores'),
  (3, 'pPastaDestino', 'Pasta de destino');

INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, CODIGOJOBPARAMETRO, VALOR) VALUES
  (2, 1, 1, 1, '1'),
  (2, 1, 1, 2, '5'),
  (2, 1, 2, 3, 'extratos/conciliados'),
  (3, 2, 1, 1, '0');

INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO, DATAHORAFIM,
                      CODIGOJOBAGENDA, CODIGOBUILDFILHO, NOMEJOBPAI, NOMEJOBFILHO, TIPOROTINA, EHMOVERARQUIVO, PASTAARQUIVO,
                      FINALIZARJOB, INICIAR, DATAINI, DATAFIM, CODIGOEMPRESA, CODIGOESTAB, CONTEUDO, DURACAO, NOMEEXECUTOR,
                      MENSAGEMERRO) VALUES
  (1, 2, 1, 1, 5, '2025-01-05 06:00:02', '2025-01-05 06:01:10', 1, 0, NULL, NULL, 1, '0', NULL,
   '1', '1', '2025-01-05 00:00:00', '2025-01-05 00:00:00', 1, 1, '{"Importados": 12}', 68, 'ZoltExe_demo_1', NULL),
  (2, 2, 1, 2, 6, '2025-01-05 06:01:11', '2025-01-05 06:01:15', 1, 0, NULL, NULL, 2, '0', NULL,
   '1', '1', '2025-01-05 00:00:00', '2025-01-05 00:00:00', 1, 1, '{"Error": "Conta bancaria sem conciliacao"}', 4,
   'ZoltExe_demo_1', 'Conta bancaria sem conciliacao'),
  (3, 3, 2, 1, 5, '2025-01-02 09:30:00', '2025-01-02 09:34:00', 1, 0, NULL, NULL, 1, '0', NULL,
   '1', '1', '2024-12-01 00:00:00', '2024-12-31 00:00:00', 1, 1, '{}', 240, 'ZoltExe_demo_2', NULL),
  (4, 9, 4294967297, 1, 5, '2025-01-05 05:00:00', '2025-01-05 05:00:03', 1, 0, NULL, NULL, 1, '0', NULL,
   '1', '1', '2025-01-05 00:00:00', '2025-01-05 00:00:00', 1, 1, '{}', 3, 'ZoltExe_demo_1', NULL);

UPDATE JOBBUILDSEQUENCIA SET ULTIMOCODIGOBUILD = 4 WHERE CODIGO = 1;

-- Automation routines ----------------------------------------------------------------
-- The routine code is its type in the routine catalogue. HASH is the CRC-32 of
-- '<CODIGOROTINA>|<CLASSE>'. The active event monitor (5) sets aside the
-- consultation monitor (29). Routine 16 runs on days 1 and 15 to 17, in two
-- windows. Routine 20 is inactive.

INSERT INTO ZABRIFENWOROTINA (CODIGOROTINA, SEQ, CLASSE, FUNCIONALIDADEATIVA, HASH, HORAINICIO, HORAFIM, UNIDADE, QUANTIDADE, PERIODICIDADEDIA) VALUES
  (5, 1, 'TnDPFenwoMonitorTransmissaoEvento', '1', '829327124', 0, 1439, 1, 5, '*'),
  (13, 1, 'TnDPFenwoLeituraOCR', '1', '915010421', 480, 1080, 1, 30, '*'),
  (16, 1, 'TnDPFenwoImportarNotasFiscais', '1', '1744541176', 360, 720, 2, 1, '1,15..17'),
  (16, 2, 'TnDPFenwoImportarNotasFiscais', '1', '1744541176', 780, 1320, 2, 2, '1,15..17'),
  (20, 1, 'TnDPFenwoBackupDocumentos', '0', '3383689934', 1320, 1380, 3, 1, '*'),
  (29, 1, 'TnDPFenwoMonitorTransmissaoConsulta', '1', '3660731464', 0, 1439, 1, 10, '*');

-- Federal tax debts ---------------------------------------------------------------
-- Company 1: debts 1 and 2 overdue and open, 3 overdue but paid, 4 and 5 due in
-- the far future; company 2: one overdue, one paid.

INSERT INTO DEBITOFEDERAL (CODIGOEMPRESA, CODIGODEBITO, DESCRICAO, DATAVENCIMENTO, SITUACAODEBITO, VALOR) VALUES
  (1, 1, 'IRPJ 1o trimestre 2024', '2024-04-30 00:00:00', 1, 1520.75),
  (1, 2, 'CSLL 1o trimestre 2024', '2024-04-30 00:00:00', 2, 830.10),
  (1, 3, 'PIS 03/2024', '2024-04-25 00:00:00', 3, 215.40),
  (1, 4, 'COFINS 12/2098', '2099-01-25 00:00:00', 1, 990.00),
  (1, 5, 'IRPJ 4o trimestre 2098', '2099-01-31 00:00:00', 1, 1875.33),
  (2, 1, 'IRPJ 2o trimestre 2024', '2024-07-31 00:00:00', 1, 410.00),
  (2, 2, 'PIS 06/2024', '2024-07-25 00:00:00', 3, 98.60);

-- The user's saved configuration ---------------------------------------------------

INSERT INTO CONFIGUSUARIO (CLASSE, CONFIGURACAO) VALUES
  ('TnDPExemplo', '{"pTipo":"1","pDataInicial":"01/01/2024"}');
