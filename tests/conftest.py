# Shared test helpers live beside this file (contract_texts.py); pytest puts
# this folder on the import path for every test below it.
